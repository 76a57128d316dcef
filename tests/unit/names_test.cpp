// The nearest-name suggestion: the index over a set answers exactly as the scan of it.
#include "names.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string_view itself(const std::string& name) { return name; }

TEST(NearestName, AnswersOfTheScan) {
  const std::vector<std::string> names = {"dup",  "drop", "swap", "over", "rot", "-rot",
                                          "2dup", "emit", "cr",   "aab",  "aac"};
  EXPECT_EQ(forth::nearest_name("dpu", names, itself), "dup");  // A swap is one edit.
  EXPECT_EQ(forth::nearest_name("swpa", names, itself), "swap");
  EXPECT_EQ(forth::nearest_name("c", names, itself), "");        // Too short to guess.
  EXPECT_EQ(forth::nearest_name("aaa", names, itself), "aab");   // First of equally near.
  EXPECT_EQ(forth::nearest_name("dup", names, itself), "2dup");  // Not itself.
  EXPECT_EQ(forth::nearest_name("xyzzy", names, itself), "");
}

TEST(NearestName, IndexAgreesWithTheScan) {
  std::mt19937 random(24);
  const auto word = [&](std::size_t shortest, std::size_t longest) {
    std::string result(std::uniform_int_distribution<std::size_t>(shortest, longest)(random), 'a');
    // Few letters, so that many names are near one another and ties are common.
    for (char& c : result) c = static_cast<char>('a' + random() % 5);
    return result;
  };
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) names.push_back(word(1, 9));
  const forth::NameIndex index = forth::make_name_index(names, itself);
  int suggested = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string misspelt = word(0, 11);
    const std::string expected = forth::nearest_name(misspelt, names, itself);
    EXPECT_EQ(forth::nearest_name(misspelt, index), expected) << misspelt;
    suggested += !expected.empty();
  }
  EXPECT_GT(suggested, 250);  // The comparison covered many real suggestions.
}

}  // namespace
