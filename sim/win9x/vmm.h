// The virtual machine manager's lists, heap and global time-outs.
//
// Lists hand out nodes from the ring-0 heap. A list made with LF_ALLOC_ERROR
// reports a failed node allocation as 0; for any other list the real system
// halts, so here that is fatal. Nodes are checked on every call: a node the
// list did not allocate, a node attached twice, or one that is not in the list
// stops the machine.
//
// A time-out becomes due at its time on the virtual clock; the platform then
// runs its procedure at the next point where the processor would take an
// event (interrupts enabled, not inside a handler), so it never interrupts a
// section that runs with interrupts disabled.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/vmm.h"
#include "sim/core/scheduler.h"
#include "sim/win9x/arena.h"
#include "sim/win9x/faults.h"

namespace qx::sim::win9x {

class Vmm {
 public:
  static constexpr VMHANDLE kSysVm = 0x00C1'0000;

  Vmm(Arena& arena, Faults& faults, Scheduler& scheduler) : arena_(arena), faults_(faults), scheduler_(scheduler) {}
  ~Vmm();

  // --- heap ---
  void* heapAllocate(DWORD size, DWORD flags);
  void* heapReAllocate(void* block, DWORD size, DWORD flags);
  DWORD heapFree(void* block);
  // Blocks handed out by _HeapAllocate/_HeapReAllocate and not yet freed: what
  // the drivers hold of the heap, without the platform's own records.
  std::size_t liveHeapBlocks() const { return heapBlocks_.size(); }

  // --- lists ---
  HLIST listCreate(DWORD flags, DWORD nodeSize);
  void* listAllocate(HLIST list);
  void listAttach(HLIST list, void* node);
  void* listGetFirst(HLIST list);
  void* listGetNext(HLIST list, void* node);
  void listRemove(HLIST list, void* node);
  void listDeallocate(HLIST list, void* node);
  void* listRemoveFirst(HLIST list);
  void listDestroy(HLIST list);
  std::size_t liveLists() const { return lists_.size(); }
  std::size_t attachedNodes(HLIST list) const;
  // Nodes allocated from any list and not yet deallocated or destroyed with it.
  std::size_t liveListNodes() const {
    std::size_t n = 0;
    for (const auto& [h, l] : lists_) n += l.nodes.size();
    return n;
  }

  // --- global time-outs ---
  HTIMEOUT setTimeOut(DWORD milliseconds, TIMEOUT_PROC proc, DWORD refData);
  void cancelTimeOut(HTIMEOUT handle);
  std::size_t pendingTimeOuts() const { return timeouts_.size(); }
  // When a pending time-out comes due; none for a handle that is not pending.
  std::optional<Nanos> dueOf(HTIMEOUT h) const {
    const auto it = timeouts_.find(h);
    return it == timeouts_.end() ? std::nullopt : std::optional<Nanos>(it->second.due);
  }
  // Earliest due time among time-outs whose time has come; they wait for the
  // processor to be able to take them.
  std::optional<Nanos> readyDue() const {
    if (ready_.empty()) return std::nullopt;
    return ready_.begin()->first;
  }
  // Runs the earliest ready time-out; false when none is ready.
  bool runReady();

 private:
  struct List {
    DWORD flags;
    DWORD nodeSize;
    std::set<std::uint32_t> nodes;        // allocated by this list and not yet deallocated
    std::vector<std::uint32_t> attached;  // head first
  };
  struct TimeOut {
    TIMEOUT_PROC proc;
    DWORD refData;
    Nanos due;
    Scheduler::EventId event;  // 0 once ready
  };
  List& list(HLIST h, const char* who);
  std::uint32_t nodeOf(List& l, HLIST h, void* node, const char* who);

  Arena& arena_;
  Faults& faults_;
  Scheduler& scheduler_;
  std::map<HLIST, List> lists_;
  HLIST nextList_ = 0x4C00'0001;
  std::map<HTIMEOUT, TimeOut> timeouts_;
  std::set<std::pair<Nanos, HTIMEOUT>> ready_;
  HTIMEOUT nextTimeOut_ = 1;
  void requireHeapBlock(const void* block, const char* who) const;
  // The blocks _HeapAllocate handed out and not yet freed: _HeapFree and
  // _HeapReAllocate take no other block (a list node, a client's buffer).
  std::set<const void*> heapBlocks_;
};

}  // namespace qx::sim::win9x
