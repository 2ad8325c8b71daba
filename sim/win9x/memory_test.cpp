// The ring-0 heap, lists and the 32-bit address check.
#include <cstring>

#include "sim/win9x/test_support.h"

namespace qx::sim::win9x::test {
namespace {

using Heap = PlatformTest;

TEST_F(Heap, BlocksLieBelow4GBAndHonourZeroInit) {
  struct Case {
    DWORD size, flags;
    // 0xCD marks memory that was not cleared, so a driver relying on zeroes without HEAPZEROINIT
    // shows up.
    int fill;  // expected content of a fresh block
  };
  for (const Case& c : {Case{64, 0, 0xCD}, Case{64, HEAPZEROINIT, 0}, Case{300, HEAPZEROINIT | HEAPSWAP, 0},
                        Case{1, 0, 0xCD}}) {
    auto* b = static_cast<std::uint8_t*>(_HeapAllocate(c.size, c.flags));
    ASSERT_NE(b, nullptr);
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(b), 0x1'0000'0000ull);
    EXPECT_EQ(LinearOf(b), static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(b)));
    for (DWORD i = 0; i < c.size; ++i) ASSERT_EQ(b[i], c.fill) << "size " << c.size << " flags " << c.flags;
    // The arena reports the size asked for, not a rounded one: 1 stays 1 and 300 stays 300.
    EXPECT_EQ(p.arena().sizeOf(b, "test"), c.size);
    _HeapFree(b, 0);
  }
  EXPECT_EQ(p.arena().liveBlocks(), 0u);
}

// Size 0 gives a non-null address of its own, and each such block has to be freed like any other.
TEST_F(Heap, ZeroSizedBlockIsARealBlock) {
  void* a = _HeapAllocate(0, 0);
  void* b = _HeapAllocate(0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  _HeapFree(a, 0);
  _HeapFree(b, 0);
}

TEST_F(Heap, ReAllocateKeepsContentAndOnFailureKeepsTheOldBlock) {
  auto* b = static_cast<char*>(_HeapAllocate(8, 0));
  // Eight bytes are the seven letters and the terminator, which lets the later checks compare the
  // block as a string.
  std::memcpy(b, "ABCDEFG", 8);
  auto* bigger = static_cast<char*>(_HeapReAllocate(b, 4096, HEAPZEROINIT));
  ASSERT_NE(bigger, nullptr);
  EXPECT_STREQ(bigger, "ABCDEFG");
  // The last byte of the grown block: HEAPZEROINIT clears the part that was added.
  EXPECT_EQ(bigger[4095], 0);

  // Reallocations count at the same site as allocations, so the next call to fail is the
  // _HeapReAllocate below.
  p.faults().failNth(Site::Heap, 1);
  EXPECT_EQ(_HeapReAllocate(bigger, 16, 0), nullptr);
  EXPECT_STREQ(bigger, "ABCDEFG");  // still there and still ours
  EXPECT_TRUE(p.arena().isBlock(bigger));
  // A failed reallocation leaves ownership with the caller, who still has to free the old block.
  _HeapFree(bigger, 0);
}

TEST_F(Heap, FailsTheNthAllocationCountedFromNow) {
  // Moves the site's counter to 1 first, to show that failNth counts from the moment it is called
  // and not from the start.
  _HeapFree(_HeapAllocate(4, 0), 0);
  // With one call made, the failing range is 4 up to but not including 6. The loop makes calls 2
  // to 6, so its third and fourth fail.
  p.faults().failNth(Site::Heap, 3, 2);
  std::vector<bool> got;
  for (int i = 0; i < 5; ++i) {
    void* b = _HeapAllocate(16, 0);
    got.push_back(b != nullptr);
    if (b) _HeapFree(b, 0);
  }
  EXPECT_EQ(got, (std::vector<bool>{true, true, false, false, true}));
  EXPECT_EQ(p.faults().failed(Site::Heap), 2u);
}

TEST_F(Heap, ExhaustedArenaAnswersNull) {
  Settings s;
  // The arena holds 65536 bytes. The first request, 131072, can never fit; the second, 1024, shows
  // that a refusal leaves the arena usable.
  s.arenaBytes = 1 << 16;
  Platform small(s);
  // The heap services are free functions without a platform argument, so the small platform has to
  // be made the current one for them.
  CurrentPlatform use(small);
  EXPECT_EQ(_HeapAllocate(1 << 17, 0), nullptr);
  EXPECT_NE(_HeapAllocate(1 << 10, 0), nullptr);
}

using HeapDeathTest = PlatformTest;

// EXPECT_DEATH runs its statement in a child process, so the block stays live here after the
// interior free and can be freed properly afterwards.
TEST_F(HeapDeathTest, ForeignDoubleAndInteriorFreesAreFatal) {
  int onStack = 0;
  EXPECT_DEATH(_HeapFree(&onStack, 0), "_HeapFree: .* is not a block of the ring-0 heap");
  auto* b = static_cast<char*>(_HeapAllocate(32, 0));
  EXPECT_DEATH(_HeapFree(b + 4, 0), "_HeapFree: .* is not a block");
  _HeapFree(b, 0);
  EXPECT_DEATH(_HeapFree(b, 0), "_HeapFree: block .* was freed already");
  EXPECT_DEATH(_HeapReAllocate(&onStack, 8, 0), "_HeapReAllocate: .* is not a block");
}

// A list node or a client's buffer lives in the same arena, but the heap
// services take only what _HeapAllocate gave.
TEST_F(HeapDeathTest, BlocksTheHeapDidNotGiveAreRefused) {
  const HLIST list = List_Create(LF_ALLOC_ERROR, 16);
  void* node = List_Allocate(list);
  ASSERT_NE(node, nullptr);
  EXPECT_DEATH(_HeapFree(node, 0), "_HeapFree: .* is a block, but not one _HeapAllocate gave");
  EXPECT_DEATH(_HeapReAllocate(node, 32, 0), "_HeapReAllocate: .* is a block, but not one _HeapAllocate gave");
  auto buffer = p.buffer(16);
  EXPECT_DEATH(_HeapFree(buffer.data(), 0), "is a block, but not one _HeapAllocate gave");
  List_Deallocate(list, node);
  List_Destroy(list);
  // The heap's own blocks still move and go.
  void* b = _HeapAllocate(8, 0);
  void* bigger = _HeapReAllocate(b, 4096, 0);
  ASSERT_NE(bigger, nullptr);
  // Taken just before the free, so that the check measures this one block whatever else is live.
  const std::size_t live = p.vmm().liveHeapBlocks();
  _HeapFree(bigger, 0);
  EXPECT_EQ(p.vmm().liveHeapBlocks(), live - 1);
}

// Offset 10 is the first byte past a 10-byte block. The pointer is volatile so that the compiler
// keeps the store, and the pattern accepts either the heap's own message or a sanitizer's.
TEST_F(HeapDeathTest, WritingPastABlockIsCaught) {
  // With the sanitizer the store itself is stopped; without it the free finds
  // the redzone changed.
  EXPECT_DEATH(
      {
        auto* q = static_cast<volatile char*>(_HeapAllocate(10, 0));
        q[10] = 1;
        _HeapFree(const_cast<char*>(q), 0);
      },
      "past its end|use-after-poison|heap-buffer-overflow");
}

// The address needs 33 bits; cut to 32 it would silently become 0x23456789. Null is accepted and
// maps to 0.
TEST_F(HeapDeathTest, LinearOfRefusesAddressesAbove4GB) {
  EXPECT_DEATH(LinearOf(reinterpret_cast<void*>(0x1'2345'6789ull)), "LinearOf: 0x123456789 lies above 4 GB");
  EXPECT_EQ(LinearOf(nullptr), 0u);
}

using Lists = PlatformTest;

struct Node {
  DWORD value;
  // Pads the node to 16 bytes.
  DWORD pad[3];
};

// Collects the values from the head onwards. The list must not change during the walk, as
// List_Get_Next accepts only a node that is still in the list.
std::vector<DWORD> walk(HLIST l) {
  std::vector<DWORD> out;
  for (void* n = List_Get_First(l); n; n = List_Get_Next(l, n)) out.push_back(static_cast<Node*>(n)->value);
  return out;
}

TEST_F(Lists, AttachAtHeadWalkRemoveAndDestroy) {
  HLIST l = List_Create(LF_ALLOC_ERROR, sizeof(Node));
  ASSERT_NE(l, 0u);
  std::vector<Node*> nodes;
  for (DWORD v = 1; v <= 3; ++v) {
    auto* n = static_cast<Node*>(List_Allocate(l));
    ASSERT_NE(n, nullptr);
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(n), 0x1'0000'0000ull);
    n->value = v;
    List_Attach(l, n);
    nodes.push_back(n);
  }
  EXPECT_EQ(walk(l), (std::vector<DWORD>{3, 2, 1}));
  // Removing only unlinks the node; its memory stays allocated until List_Deallocate.
  List_Remove(l, nodes[1]);
  EXPECT_EQ(walk(l), (std::vector<DWORD>{3, 1}));
  List_Deallocate(l, nodes[1]);
  EXPECT_EQ(List_Remove_First(l), nodes[2]);
  EXPECT_EQ(walk(l), (std::vector<DWORD>{1}));
  EXPECT_EQ(List_Remove_First(l), nodes[0]);
  EXPECT_EQ(List_Remove_First(l), nullptr);
  EXPECT_EQ(List_Get_First(l), nullptr);
  // A detached node may be attached again, as it still belongs to the list.
  List_Attach(l, nodes[0]);
  EXPECT_EQ(p.arena().liveBlocks(), 2u);  // nodes[0] attached, nodes[2] detached
  // Destroying the list frees its detached nodes along with the attached ones, so the count drops
  // from 2 to 0.
  List_Destroy(l);
  EXPECT_EQ(p.arena().liveBlocks(), 0u);
  EXPECT_EQ(p.vmm().liveLists(), 0u);
}

TEST_F(Lists, NodeAllocationFailureIsReportedOnlyForAllocErrorLists) {
  HLIST reporting = List_Create(LF_ALLOC_ERROR, 16);
  // Only the next node allocation fails; the one after it succeeds on the same list.
  p.faults().failNth(Site::ListNode, 1);
  EXPECT_EQ(List_Allocate(reporting), nullptr);
  EXPECT_NE(List_Allocate(reporting), nullptr);

  HLIST plain = List_Create(0, 16);
  p.faults().failNth(Site::ListNode, 1);
  EXPECT_DEATH(List_Allocate(plain), "List_Allocate: no memory for a node of list .* without LF_ALLOC_ERROR");

  // LF_ALLOC_ERROR concerns nodes alone: a list that cannot be created is reported as 0 even
  // without the flag.
  p.faults().failNth(Site::ListCreate, 1);
  EXPECT_EQ(List_Create(0, 16), 0u);
}

using ListsDeathTest = PlatformTest;

TEST_F(ListsDeathTest, UnknownNodesAndListsAreFatal) {
  HLIST a = List_Create(0, 16);
  HLIST b = List_Create(0, 16);
  void* n = List_Allocate(a);
  // A node belongs to the list that allocated it, even before it is attached, and no other list
  // accepts it.
  EXPECT_DEATH(List_Attach(b, n), "List_Attach: .* is not a node of list");
  EXPECT_DEATH(List_Remove(a, n), "List_Remove: node .* is not in list");
  List_Attach(a, n);
  EXPECT_DEATH(List_Attach(a, n), "List_Attach: node .* is already in list");
  EXPECT_DEATH(List_Deallocate(a, n), "List_Deallocate: node .* is still in list");
  EXPECT_DEATH(List_Get_First(0x1234), "List_Get_First: 0x1234 is not a list handle");
  void* loose = List_Allocate(a);  // allocated, never attached
  EXPECT_DEATH(List_Get_Next(a, loose), "List_Get_Next: node .* is not in list");
  List_Deallocate(a, loose);
  EXPECT_DEATH(List_Deallocate(a, loose), "List_Deallocate: .* is not a node of list");  // freed twice
  EXPECT_DEATH(List_Attach(a, loose), "List_Attach: .* is not a node of list");          // used after its free
  // n is still attached here, which destroying allows although List_Deallocate refuses it.
  List_Destroy(a);
  EXPECT_DEATH(List_Get_First(a), "is not a list handle");
  EXPECT_DEATH(List_Destroy(a), "List_Destroy: .* is not a list handle");  // destroyed twice
}

}  // namespace
}  // namespace qx::sim::win9x::test
