// The compact pieces of the records: short lists kept inline, and immutable values shared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vek/compiler/inline_vector.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/compiler/shared_value.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using Small = InlineVector<std::uint32_t, 3>;

// Small keeps up to three values inline, so a fourth push moves them to the heap. Shrinking with
// resize drops the tail, and growing again fills the new slots with zero rather than bringing back
// the dropped 3 and 4.
TEST(InlineVector, KeepsShortListsInlineAndLongOnesOnTheHeap) {
  Small values = {1, 2, 3};
  EXPECT_FALSE(values.on_heap());
  values.push_back(4);
  values.push_back(5);
  EXPECT_TRUE(values.on_heap());
  EXPECT_THAT(values, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(values, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  values.resize(2);
  EXPECT_THAT(values, ElementsAre(1, 2));
  values.resize(4);
  EXPECT_THAT(values, ElementsAre(1, 2, 0, 0));
}

TEST(InlineVector, CopiesAreIndependentAndMovesLeaveTheSourceEmpty) {
  // The lengths cover an empty list, a part-filled inline buffer, an exactly full inline buffer
  // and a list already on the heap. Each copy and move path therefore runs from both storage
  // kinds.
  for (std::size_t length : {0u, 2u, 3u, 7u}) {
    SCOPED_TRACE(length);
    Small original;
    for (std::uint32_t i = 0; i < length; ++i) original.push_back(i + 10);
    const std::vector<std::uint32_t> expected = original.to_vector();

    Small copy = original;
    // Writing to the copy must leave the original equal to its snapshot, so the two may not share
    // elements. The guard skips the write for length zero.
    if (!copy.empty()) copy[0] = 99;
    EXPECT_EQ(original, expected);

    Small assigned;
    assigned = original;
    EXPECT_EQ(assigned, original);

    Small moved = std::move(original);
    EXPECT_EQ(moved, expected);
    // A moved-from Small must be empty and still usable; the next push_back shows it accepts new
    // elements.
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    original.push_back(1);
    EXPECT_THAT(original, ElementsAre(1));

    Small move_assigned = {7};
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned, expected);
  }
}

// Two equal keys built one after the other share a single stored copy, while a key that differs
// only in shape (16 against 8) gets its own. Equality still reports both cases correctly.
TEST(SharedValue, EqualNeighboursShareOneCopy) {
  const SharedValue<SpecializationKey> first = SpecializationKey{"copy_u64", {8}, 6, "body", 8};
  const SharedValue<SpecializationKey> second = SpecializationKey{"copy_u64", {8}, 6, "body", 8};
  const SharedValue<SpecializationKey> other = SpecializationKey{"copy_u64", {16}, 6, "body", 8};
  EXPECT_TRUE(first.shares_with(second));
  EXPECT_FALSE(first.shares_with(other));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  EXPECT_EQ(first->operation, "copy_u64");
  EXPECT_THAT(first->shape, ElementsAre(8));
}

TEST(SharedValue, ComparesByValueWhenStoredApart) {
  const SharedValue<std::string> early = std::string("gemm");
  // Enough other values that the next "gemm" is built without finding the first one.
  for (int i = 0; i < 8; ++i) SharedValue<std::string> filler = std::to_string(i);
  const SharedValue<std::string> late = std::string("gemm");
  EXPECT_FALSE(early.shares_with(late));
  EXPECT_EQ(early, late);
}

TEST(SharedValue, DefaultTakesNoStorage) {
  // A default KernelMetadata takes no storage, so it shares with a default-constructed SharedValue
  // and reports empty().
  const SharedValue<KernelMetadata> empty = KernelMetadata{};
  EXPECT_TRUE(empty.shares_with(SharedValue<KernelMetadata>{}));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, KernelMetadata{});
}

TEST(SharedValue, AnEditChangesOnlyItsHolder) {
  KernelCommand command{
      0, TensorId{1}, {TensorId{2}}, {3}, SpecializationKey{"gelu", {4}, 6, "tail", 8}, KernelMetadata{{"label", "g"}}};
  const KernelCommand copy = command;
  // edit changes only the holder it is called on. The earlier copy keeps "g" and "tail", so an
  // edit never writes through to the storage the copy still refers to.
  command.metadata.edit([](KernelMetadata& metadata) { metadata["label"] = "h"; });
  command.specialization.edit([](SpecializationKey& key) { key.role = "head"; });
  EXPECT_EQ(copy.metadata->at("label"), "g");
  EXPECT_EQ(copy.specialization->role, "tail");
  EXPECT_EQ(command.metadata->at("label"), "h");
  EXPECT_EQ(command.specialization->role, "head");
  EXPECT_NE(command, copy);
}

}  // namespace
}  // namespace vek::compiler
