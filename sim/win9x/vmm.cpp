#include "sim/win9x/vmm.h"

#include <algorithm>

#include "sim/core/fatal.h"

namespace qx::sim::win9x {

namespace {
std::uint32_t addr(const void* p) {
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  if (a > 0xFFFF'FFFFull) return 0xFFFF'FFFF;
  return static_cast<std::uint32_t>(a);
}
}  // namespace

Vmm::~Vmm() {
  for (auto& [h, t] : timeouts_)
    if (t.event) scheduler_.cancel(t.event);
}

// --- heap ---------------------------------------------------------------------

void* Vmm::heapAllocate(DWORD size, DWORD flags) {
  if (faults_.shouldFail(Site::Heap)) return nullptr;
  void* block = arena_.allocate(size, flags & HEAPZEROINIT);
  if (block) heapBlocks_.insert(block);
  return block;
}

void Vmm::requireHeapBlock(const void* block, const char* who) const {
  arena_.sizeOf(block, who);  // not a block at all, or freed: the arena says which
  if (!heapBlocks_.contains(block)) fatal("%s: %#x is a block, but not one _HeapAllocate gave", who, LinearOf(block));
}

void* Vmm::heapReAllocate(void* block, DWORD size, DWORD flags) {
  requireHeapBlock(block, "_HeapReAllocate");  // fatal even when the call is to fail
  if (faults_.shouldFail(Site::Heap)) return nullptr;
  void* moved = arena_.reallocate(block, size, flags & HEAPZEROINIT, "_HeapReAllocate");
  if (moved) {
    heapBlocks_.erase(block);
    heapBlocks_.insert(moved);
  }
  return moved;
}

DWORD Vmm::heapFree(void* block) {
  requireHeapBlock(block, "_HeapFree");
  arena_.free(block, "_HeapFree");
  heapBlocks_.erase(block);
  return 1;
}

// --- lists ----------------------------------------------------------------------

Vmm::List& Vmm::list(HLIST h, const char* who) {
  auto it = lists_.find(h);
  if (it == lists_.end()) fatal("%s: %#x is not a list handle", who, h);
  return it->second;
}

std::uint32_t Vmm::nodeOf(List& l, HLIST h, void* node, const char* who) {
  const std::uint32_t a = addr(node);
  if (!l.nodes.contains(a)) fatal("%s: %p is not a node of list %#x", who, node, h);
  return a;
}

HLIST Vmm::listCreate(DWORD flags, DWORD nodeSize) {
  if (faults_.shouldFail(Site::ListCreate)) return 0;
  const HLIST h = nextList_++;
  lists_.emplace(h, List{flags, nodeSize, {}, {}});
  return h;
}

void* Vmm::listAllocate(HLIST h) {
  List& l = list(h, "List_Allocate");
  void* node = faults_.shouldFail(Site::ListNode) ? nullptr : arena_.allocate(l.nodeSize, false);
  if (!node) {
    if (l.flags & LF_ALLOC_ERROR) return nullptr;
    fatal("List_Allocate: no memory for a node of list %#x, which was created without LF_ALLOC_ERROR "
          "(the system would halt here)",
          h);
  }
  l.nodes.insert(addr(node));
  return node;
}

void Vmm::listAttach(HLIST h, void* node) {
  List& l = list(h, "List_Attach");
  const std::uint32_t a = nodeOf(l, h, node, "List_Attach");
  if (std::find(l.attached.begin(), l.attached.end(), a) != l.attached.end())
    fatal("List_Attach: node %#x is already in list %#x", a, h);
  l.attached.insert(l.attached.begin(), a);
}

void* Vmm::listGetFirst(HLIST h) {
  List& l = list(h, "List_Get_First");
  return l.attached.empty() ? nullptr : reinterpret_cast<void*>(std::uintptr_t{l.attached.front()});
}

void* Vmm::listGetNext(HLIST h, void* node) {
  List& l = list(h, "List_Get_Next");
  const std::uint32_t a = nodeOf(l, h, node, "List_Get_Next");
  auto it = std::find(l.attached.begin(), l.attached.end(), a);
  if (it == l.attached.end()) fatal("List_Get_Next: node %#x is not in list %#x", a, h);
  ++it;
  return it == l.attached.end() ? nullptr : reinterpret_cast<void*>(std::uintptr_t{*it});
}

void Vmm::listRemove(HLIST h, void* node) {
  List& l = list(h, "List_Remove");
  const std::uint32_t a = nodeOf(l, h, node, "List_Remove");
  auto it = std::find(l.attached.begin(), l.attached.end(), a);
  if (it == l.attached.end()) fatal("List_Remove: node %#x is not in list %#x", a, h);
  l.attached.erase(it);
}

void Vmm::listDeallocate(HLIST h, void* node) {
  List& l = list(h, "List_Deallocate");
  const std::uint32_t a = nodeOf(l, h, node, "List_Deallocate");
  if (std::find(l.attached.begin(), l.attached.end(), a) != l.attached.end())
    fatal("List_Deallocate: node %#x is still in list %#x (remove it first)", a, h);
  l.nodes.erase(a);
  arena_.free(node, "List_Deallocate");
}

void* Vmm::listRemoveFirst(HLIST h) {
  List& l = list(h, "List_Remove_First");
  if (l.attached.empty()) return nullptr;
  const std::uint32_t a = l.attached.front();
  l.attached.erase(l.attached.begin());
  return reinterpret_cast<void*>(std::uintptr_t{a});
}

void Vmm::listDestroy(HLIST h) {
  List& l = list(h, "List_Destroy");
  for (std::uint32_t a : l.nodes) arena_.free(reinterpret_cast<void*>(std::uintptr_t{a}), "List_Destroy");
  lists_.erase(h);
}

std::size_t Vmm::attachedNodes(HLIST h) const {
  auto it = lists_.find(h);
  return it == lists_.end() ? 0 : it->second.attached.size();
}

// --- time-outs --------------------------------------------------------------------

HTIMEOUT Vmm::setTimeOut(DWORD milliseconds, TIMEOUT_PROC proc, DWORD refData) {
  if (!proc) fatal("Set_Global_Time_Out: no procedure");
  const HTIMEOUT h = nextTimeOut_++;
  const Nanos due = scheduler_.now() + Nanos{milliseconds} * kMilli;
  const auto ev = scheduler_.at(due, [this, h] {
    auto& t = timeouts_.at(h);
    t.event = 0;
    ready_.emplace(t.due, h);
  });
  timeouts_.emplace(h, TimeOut{proc, refData, due, ev});
  return h;
}

void Vmm::cancelTimeOut(HTIMEOUT h) {
  auto it = timeouts_.find(h);
  if (it == timeouts_.end()) return;  // 0, or a time-out that has run already
  if (it->second.event)
    scheduler_.cancel(it->second.event);
  else
    ready_.erase({it->second.due, h});
  timeouts_.erase(it);
}

bool Vmm::runReady() {
  if (ready_.empty()) return false;
  const HTIMEOUT h = ready_.begin()->second;
  ready_.erase(ready_.begin());
  const TimeOut t = timeouts_.at(h);
  timeouts_.erase(h);
  t.proc(t.refData);
  return true;
}

}  // namespace qx::sim::win9x
