// test-label: service
#include "service/aitools/account_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keelstone::aitools {
namespace {

// Defaults the home to "/home/<name>" so the account is valid unless a case overrides the home.
Account Acc(const std::string& name, uint32_t id, const std::string& home = "") {
  return {name, id, home.empty() ? "/home/" + name : home};
}

// Keeps list order, so the comparisons check the ordering as well as the membership.
std::vector<std::string> Names(const AccountList& list) {
  std::vector<std::string> names;
  for (const Account& a : list.accounts) names.push_back(a.name);
  return names;
}

struct BuildCase {
  const char* label;
  std::vector<Account> candidates;
  std::vector<std::string> names;
  bool incomplete;
};

TEST(aitools_AccountList, BuildCleansOrdersAndCaps) {
  std::vector<Account> sixty;
  // The names go in from u159 down to u100. The expected first fifty (u100 to u149) therefore show
  // that sorting happens before the cap, not in input order.
  for (int i = 59; i >= 0; --i) sixty.push_back(Acc("u" + std::to_string(100 + i), i + 1));
  std::vector<std::string> first_fifty;
  for (int i = 0; i < 50; ++i) first_fifty.push_back("u" + std::to_string(100 + i));
  // The invalid case covers an empty name, a 65-byte name, a relative home, a control byte, a ".."
  // segment and a non-UTF-8 byte, and only "ok" survives.
  const BuildCase cases[] = {
      {"sorted byte-wise, prefix first", {Acc("bob2", 1), Acc("Bob", 2), Acc("bob", 3)},
       {"Bob", "bob", "bob2"}, false},
      {"duplicates keep the first", {Acc("bob", 1, "/home/a"), Acc("bob", 2, "/home/b")}, {"bob"}, false},
      {"invalid dropped silently",
       {Acc("", 1), Acc(std::string(65, 'n'), 2), Acc("ok", 3), Acc("rel", 4, "home/rel"),
        Acc("ctl\x01", 5), Acc("dots", 6, "/home/../x"), Acc("bad", 7, "/home/\xff")},
       {"ok"}, false},
      {"name of 64 bytes kept", {Acc(std::string(64, 'n'), 1)}, {std::string(64, 'n')}, false},
      {"sixty capped at fifty", sixty, first_fifty, true},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.label);
    AccountList list;
    // Presetting incomplete makes each false expectation prove that the build resets the flag.
    list.incomplete = true;  // a fresh build clears it
    BuildAccountList(list, c.candidates, nullptr, nullptr);
    EXPECT_EQ(Names(list), c.names);
    EXPECT_EQ(list.incomplete, c.incomplete);
  }
  AccountList list;
  // The name check cannot tell the two duplicates apart, so the id shows that the first one was
  // kept.
  BuildAccountList(list, {Acc("bob", 1, "/home/a"), Acc("bob", 2, "/home/b")}, nullptr, nullptr);
  ASSERT_EQ(list.accounts.size(), 1u);
  EXPECT_EQ(list.accounts[0].id, 1u);
}

TEST(aitools_AccountList, FilterAndCapCountOnlyAcceptedAccounts) {
  std::vector<Account> candidates;
  for (int i = 0; i < 60; ++i) candidates.push_back(Acc("u" + std::to_string(100 + i), i + 1));
  AccountList list;
  // A filter that rejects everything leaves an empty list that is still complete.
  BuildAccountList(list, candidates, [](const Account&) { return false; }, nullptr);
  EXPECT_TRUE(list.accounts.empty());
  EXPECT_FALSE(list.incomplete);
  // Ten rejected: exactly fifty remain, so the list is complete.
  BuildAccountList(list, candidates, [](const Account& a) { return a.id > 10; }, nullptr);
  EXPECT_EQ(list.accounts.size(), 50u);
  EXPECT_FALSE(list.incomplete);
}

// A generator over a fixed list, ending with `end_status`.
AccountGenerator Over(std::vector<Account> accounts, int end_status, int* calls = nullptr) {
  // The index is an init-capture in a mutable lambda, so each call advances it. calls counts every
  // pull, including the one that returns end_status.
  return [accounts = std::move(accounts), end_status, calls, i = size_t{0}](std::optional<Account>* out) mutable {
    if (calls) ++*calls;
    if (i == accounts.size()) return end_status;
    *out = accounts[i++];
    return kGeneratorContinue;
  };
}

TEST(aitools_AccountList, CollectStopsOnEndFailureStopAndEndlessGenerators) {
  // The empty name is dropped, so a, b and c remain in sorted order.
  const std::vector<Account> three = {Acc("c", 1), Acc("a", 2), Acc("", 3), Acc("b", 4)};
  AccountList list;
  CollectAccounts(list, Over(three, kGeneratorEnd), nullptr, nullptr, nullptr);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(list.incomplete);

  // A failed status keeps the accounts gathered so far but marks the list incomplete.
  CollectAccounts(list, Over(three, kGeneratorFailed), [] { return false; }, nullptr, nullptr);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(list.incomplete);

  int pulled = 0;
  // The stop query turns true after two pulls (c, then a), so the third account is never
  // requested.
  CollectAccounts(list, Over(three, kGeneratorEnd, &pulled), [&pulled] { return pulled >= 2; }, nullptr,
                  nullptr);
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(list.incomplete);

  // A stop request arriving after the end still marks the list incomplete.
  bool done = false;
  // The generator ends on its first call and sets done at the same time, so the stop query is
  // already true when checked.
  CollectAccounts(list, [&done](std::optional<Account>*) { done = true; return kGeneratorEnd; },
                  [&done] { return done; }, nullptr, nullptr);
  EXPECT_TRUE(list.incomplete);

  int calls = 0;
  // A generator that never ends is abandoned after 65,536 pulls, and the list is marked
  // incomplete.
  CollectAccounts(list, [&calls](std::optional<Account>*) { ++calls; return kGeneratorContinue; }, nullptr,
                  nullptr, nullptr);
  EXPECT_EQ(calls, 65'536);
  EXPECT_TRUE(list.incomplete);
}

}  // namespace
}  // namespace keelstone::aitools
