// The compact pieces of the records: short lists kept inline, and immutable values shared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vek/compiler/inline_vector.hpp"
#include "vek/compiler/schedule.hpp"
#include "vek/compiler/shared_value.hpp"
#include "vek/compiler/shared_vector.hpp"

namespace vek::compiler {
namespace {

using ::testing::ElementsAre;
using Small = InlineVector<std::uint32_t, 3>;

// With an inline capacity of three, {1, 2, 3} stays off the heap, and by the fifth element the
// storage is on the heap; resize then both shrinks and grows, the new elements being zero.
TEST(InlineVector, KeepsShortListsInlineAndLongOnesOnTheHeap) {
  Small values = {1, 2, 3};
  EXPECT_FALSE(values.on_heap());
  values.push_back(4);
  values.push_back(5);
  EXPECT_TRUE(values.on_heap());
  EXPECT_THAT(values, ElementsAre(1, 2, 3, 4, 5));
  // Comparison with a std::vector goes element by element, so an InlineVector and a vector holding
  // the same values are equal.
  EXPECT_EQ(values, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  values.resize(2);
  EXPECT_THAT(values, ElementsAre(1, 2));
  values.resize(4);
  EXPECT_THAT(values, ElementsAre(1, 2, 0, 0));
}

TEST(InlineVector, CopiesAreIndependentAndMovesLeaveTheSourceEmpty) {
  // The lengths cover an empty vector, one inside the inline capacity, one that fills it exactly
  // and one past it, so copies and moves run for both storage forms.
  for (std::size_t length : {0u, 2u, 3u, 7u}) {
    SCOPED_TRACE(length);
    Small original;
    for (std::uint32_t i = 0; i < length; ++i) original.push_back(i + 10);
    const std::vector<std::uint32_t> expected = original.to_vector();

    Small copy = original;
    // Writing to the copy must not reach the original; the check after it compares the original
    // with the values saved before copying.
    if (!copy.empty()) copy[0] = 99;
    EXPECT_EQ(original, expected);

    Small assigned;
    assigned = original;
    EXPECT_EQ(assigned, original);

    Small moved = std::move(original);
    EXPECT_EQ(moved, expected);
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    // After the move the vector is empty and still usable: one push gives a one-element list.
    original.push_back(1);
    EXPECT_THAT(original, ElementsAre(1));

    Small move_assigned = {7};
    // Move assignment over a vector that already holds {7} replaces its contents entirely.
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned, expected);
  }
}

TEST(SharedValue, EqualNeighboursShareOneCopy) {
  // The first two keys are equal field by field and built one after the other, so the second
  // shares the first's copy; other differs only in its shape, 16 against 8, and gets its own.
  const SharedValue<SpecializationKey> first = SpecializationKey{"copy_u64", {8}, 6, "body", 8};
  const SharedValue<SpecializationKey> second = SpecializationKey{"copy_u64", {8}, 6, "body", 8};
  const SharedValue<SpecializationKey> other = SpecializationKey{"copy_u64", {16}, 6, "body", 8};
  EXPECT_TRUE(first.shares_with(second));
  EXPECT_FALSE(first.shares_with(other));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  // operator-> reads the fields of the held key.
  EXPECT_EQ(first->operation, "copy_u64");
  EXPECT_THAT(first->shape, ElementsAre(8));
}

TEST(SharedValue, ComparesByValueWhenStoredApart) {
  const SharedValue<std::string> early = std::string("gemm");
  // Enough other values that the next "gemm" is built without finding the first one.
  for (int i = 0; i < 8; ++i) SharedValue<std::string> filler = std::to_string(i);
  const SharedValue<std::string> late = std::string("gemm");
  EXPECT_FALSE(early.shares_with(late));
  // Sharing is only about storage: two separately stored equal strings still compare equal.
  EXPECT_EQ(early, late);
}

TEST(SharedValue, DefaultTakesNoStorage) {
  // An empty map is held the same way as a default-constructed SharedValue, which the shares_with
  // check shows.
  const SharedValue<KernelMetadata> empty = KernelMetadata{};
  EXPECT_TRUE(empty.shares_with(SharedValue<KernelMetadata>{}));
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, KernelMetadata{});
}

TEST(SharedValue, HeldInABlockKeepsTheBlockAlive) {
  auto block = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"", "gemm", "gelu"});
  const auto held = [&](std::size_t k) {
    // The aliasing shared_ptr constructor points at one string inside the vector while owning the
    // whole block, so each held value keeps the block alive.
    return SharedValue<std::string>::held_in(std::shared_ptr<const std::string>(block, &(*block)[k]));
  };
  const SharedValue<std::string> gemm = held(1);
  const SharedValue<std::string> gelu = held(2);
  EXPECT_TRUE(held(0).shares_with(SharedValue<std::string>{}));  // a default value takes no storage
  EXPECT_TRUE(SharedValue<std::string>::held_in(nullptr).shares_with(SharedValue<std::string>{}));
  // Once the test's own reference is dropped, the held values are the only owners of the block,
  // and their strings stay readable.
  block.reset();
  EXPECT_EQ(gemm, std::string("gemm"));
  EXPECT_EQ(*gelu, "gelu");
  // The two values point at different strings of one block, so they do not share.
  EXPECT_FALSE(gemm.shares_with(gelu));
}

TEST(SharedValue, AnEditChangesOnlyItsHolder) {
  KernelCommand command{
      0, TensorId{1}, {TensorId{2}}, {3}, SpecializationKey{"gelu", {4}, 6, "tail", 8}, KernelMetadata{{"label", "g"}}};
  const KernelCommand copy = command;
  // edit applies the lambda to this holder's value only, so the earlier copy keeps "g" and "tail".
  command.metadata.edit([](KernelMetadata& metadata) { metadata["label"] = "h"; });
  command.specialization.edit([](SpecializationKey& key) { key.role = "head"; });
  EXPECT_EQ(copy.metadata->at("label"), "g");
  EXPECT_EQ(copy.specialization->role, "tail");
  EXPECT_EQ(command.metadata->at("label"), "h");
  EXPECT_EQ(command.specialization->role, "head");
  // Command equality takes in the metadata and the specialization, so the two edits make the
  // command differ from its copy.
  EXPECT_NE(command, copy);
}

TEST(SharedVector, CopiesShareUntilOneChanges) {
  const SharedVector<std::uint32_t> original = {1, 2, 3};
  // A copy starts on the same storage as its source.
  SharedVector<std::uint32_t> copy = original;
  EXPECT_TRUE(copy.shares_with(original));
  const std::uint32_t* shared = original.data();

  // The first change to a shared copy gives it storage of its own, while the original keeps its
  // old buffer and values.
  copy.push_back(4);
  EXPECT_FALSE(copy.shares_with(original));
  EXPECT_EQ(original.data(), shared);
  EXPECT_THAT(original, ElementsAre(1, 2, 3));
  EXPECT_THAT(copy, ElementsAre(1, 2, 3, 4));

  // Every non-const access takes storage of its own first; one that is alone changes in place.
  SharedVector<std::uint32_t> indexed = original;
  indexed[0] = 7;
  EXPECT_THAT(indexed, ElementsAre(7, 2, 3));
  const std::uint32_t* own = indexed.data();
  indexed[1] = 8;
  // Once indexed holds its storage alone, further writes happen in place, and its data pointer
  // stays the same.
  EXPECT_EQ(indexed.data(), own);
  SharedVector<std::uint32_t> erased = original;
  // The position comes from cbegin while the storage is still shared, yet the element at index 1
  // is the one removed.
  erased.erase(erased.cbegin() + 1);
  EXPECT_THAT(erased, ElementsAre(1, 3));
  SharedVector<std::uint32_t> edited = original;
  // The first edit() call gives edited its own storage, and the second finds it alone and returns
  // that same vector, so begin() points into the vector being changed.
  edited.edit().insert(edited.edit().begin(), 0);
  EXPECT_THAT(edited, ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(original, ElementsAre(1, 2, 3));
}

TEST(SharedVector, ComparesByValueAndHoldsNothingWhileEmpty) {
  const SharedVector<std::uint32_t> empty;
  EXPECT_TRUE(empty.empty());
  // An empty vector holds no storage at all, so storage() is null.
  EXPECT_EQ(empty.storage(), nullptr);
  // Equality goes by value and by order: an empty vector built from an empty std::vector equals
  // the default one, while {1, 2} differs from {2, 1}.
  EXPECT_EQ(empty, SharedVector<std::uint32_t>(std::vector<std::uint32_t>{}));
  EXPECT_EQ(SharedVector<std::uint32_t>({1, 2}), SharedVector<std::uint32_t>({1, 2}));
  EXPECT_NE(SharedVector<std::uint32_t>({1, 2}), SharedVector<std::uint32_t>({2, 1}));
  EXPECT_EQ(SharedVector<std::uint32_t>({1, 2}), (std::vector<std::uint32_t>{1, 2}));

  // A holder of the storage keeps the values it saw, whatever the vector does next.
  SharedVector<std::uint32_t> values = {5, 6};
  // After clear and push_back the vector holds only 9, while the storage taken here still holds 5
  // and 6.
  const auto storage = values.storage();
  values.clear();
  values.push_back(9);
  EXPECT_THAT(*storage, ElementsAre(5, 6));
  EXPECT_THAT(values, ElementsAre(9));
}

}  // namespace
}  // namespace vek::compiler
