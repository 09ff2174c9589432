/*
 * Checks four onboarding helpers. They find the home folder from the user database, turn a catalog
 * rule path into a path relative to home, test presence under home without following symbolic
 * links, and build the onboarding JSON. The JSON tests lay out real folders, files and links in a
 * temporary directory. The presence flags in their expected texts come from those entries, as
 * judged by the same no-follow rules the presence test pins down.
 */
#include "core/onboarding_info.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/local_policy_store.h"
#include "tests/support/temp_dir.h"

namespace keelstone::applist {
namespace {

using test::TempDir;
using test::WriteFile;

namespace fs = std::filesystem;

// Every rule made here is a vendor deny rule, and only the id, path and group vary. The group
// decides whether the rule enters catalog_present at all.
FileRule Rule(const std::string& id, const std::string& path, const std::string& group = "sensitive-home-dirs") {
  FileRule rule;
  rule.id = id;
  rule.path = path;
  rule.action = RuleAction::deny;
  rule.vendor_group = group;
  rule.vendor_group_label = "Sensitive folders";
  rule.source = AppListSource::vendor;
  return rule;
}

TEST(OnboardingHome, ResolvesFromTheUserDatabase) {
  // Root with no fallback resolves to nothing; with fallback 0 it gets root's own home.
  EXPECT_FALSE(ResolveOnboardingHome(0, std::nullopt).has_value());
  struct passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(ResolveOnboardingHome(0, 0u), std::optional<std::string>(root->pw_dir));
  // Any user other than root that the database knows, looked up directly and through the fallback.
  setpwent();
  struct passwd* other = nullptr;
  // Skips entries for uid 0, so the loop stops at the first other user or at the end of the
  // database.
  while ((other = getpwent()) != nullptr && other->pw_uid == 0) {
  }
  if (other != nullptr) {
    const uid_t uid = other->pw_uid;
    // pw_dir is copied into a string and the enumeration closed before the calls, since later
    // lookups can overwrite the passwd record.
    const std::string home = other->pw_dir;
    endpwent();
    EXPECT_EQ(ResolveOnboardingHome(uid, std::nullopt), std::optional<std::string>(home));
    EXPECT_EQ(ResolveOnboardingHome(0, uid), std::optional<std::string>(home));
    EXPECT_EQ(ResolveOnboardingHome(uid, 0u), std::optional<std::string>(home));  // fallback only for root
  } else {
    endpwent();
  }
  // A uid the database does not know resolves to nothing.
  EXPECT_FALSE(ResolveOnboardingHome(3999999999u, std::nullopt).has_value());
}

TEST(OnboardingPaths, CatalogRelPath) {
  const struct {
    const char* path;
    const char* rel;
  } cases[] = {
      {"/Users/*/.ssh/**", ".ssh"},
      {"/Users/*/.config/gcloud/**", ".config/gcloud"},
      {"/Users/*/.netrc", ".netrc"},
      {"/Users/*/.ssh/*", ""},
      {"/Users/*/.ss?", ""},
      {"/Users/*/[ab]", ""},
      {"/home/u/.ssh/**", ""},
      {"/Users/*/**", ""},
      {"/Users/*/", ""},
      {"/Users/alice/.ssh/**", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CatalogRelPath(c.path), c.rel) << c.path;
}

TEST(OnboardingPaths, ExistsUnderHomeNeverFollowsLinks) {
  TempDir dir;
  const std::string home = dir / "home";
  fs::create_directories(home + "/a/b");
  fs::create_directories(dir / "elsewhere/b");
  WriteFile(home + "/a/file", "x");
  // home/link points outside home, and home-link points at home itself. This tests links both
  // inside the home folder and in place of it.
  fs::create_directory_symlink(dir / "elsewhere", home + "/link");
  fs::create_directory_symlink(home, dir / "home-link");

  // rel must be a plain relative path. Empty and absolute paths, . or .. components, doubled
  // slashes and a trailing slash all read as absent, and so does a path that passes through a
  // file.
  const struct {
    const char* rel;
    PresenceKind kind;
    bool present;
  } cases[] = {
      {"a", PresenceKind::Directory, true},
      {"a/b", PresenceKind::Directory, true},
      {"a/file", PresenceKind::Any, true},
      {"a/file", PresenceKind::Directory, false},
      {"a/missing", PresenceKind::Any, false},
      {"link", PresenceKind::Any, true},         // the link itself is an entry
      {"link", PresenceKind::Directory, false},  // but not a real directory
      {"link/b", PresenceKind::Any, false},      // a link on the way: never followed
      {"a/../a", PresenceKind::Any, false},
      {"./a", PresenceKind::Any, false},
      {"a//b", PresenceKind::Any, false},
      {"a/", PresenceKind::Any, false},
      {"", PresenceKind::Any, false},
      {"/a", PresenceKind::Any, false},
      {"a/file/x", PresenceKind::Any, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExistsUnderHomeNoFollow(home, c.rel, c.kind), c.present) << c.rel;
  }
  // A NUL byte would cut the path short and test another entry.
  EXPECT_FALSE(ExistsUnderHomeNoFollow(home, std::string("a\0x", 3), PresenceKind::Any));
  // The same holds for a NUL byte in the home path.
  EXPECT_FALSE(ExistsUnderHomeNoFollow(home + std::string(1, '\0') + "x", "a", PresenceKind::Any));
  // The home folder itself is not followed either.
  EXPECT_FALSE(ExistsUnderHomeNoFollow(dir / "home-link", "a", PresenceKind::Any));
  // A missing home reads as absent.
  EXPECT_FALSE(ExistsUnderHomeNoFollow(dir / "no-such-home", "a", PresenceKind::Any));
}

TEST(OnboardingInfoJson, GoldenWithoutStarter) {
  TempDir dir;
  // The home name holds a quote, a backslash and a tab, so the expected home must carry their JSON
  // escapes.
  const std::string home = dir / "a\"b\\c\td";
  fs::create_directories(home + "/code");
  fs::create_directories(home + "/Documents/GitHub");
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", home + "/src");  // a link is no directory
  // A plain file named dev reads false as well, since suggestions need a real directory. The nine
  // suggestion names appear in the same order whether present or not.
  WriteFile(home + "/dev", "not a folder");

  std::string escaped_home = home;
  // The seven raw bytes a, quote, b, backslash, c, tab, d are swapped for their escaped form. The
  // temporary folder part of the path is left as it is.
  escaped_home.replace(escaped_home.find("a\"b\\c\td"), 7, "a\\\"b\\\\c\\td");
  // A null starter prints as null with an empty catalog_present, and the status text is escaped
  // too.
  EXPECT_EQ(BuildOnboardingInfoJson(home, nullptr, "missing\n"),
            "{\"ok\":true,\"home\":\"" + escaped_home +
                "\",\"starter_status\":\"missing\\n\",\"starter\":null,\"catalog_present\":{},"
                "\"suggestions_present\":{\"code\":true,\"projects\":false,\"dev\":false,\"src\":false,"
                "\"repos\":false,\"git\":false,\"workspace\":false,\"Developer\":false,"
                "\"Documents/GitHub\":true}}");
}

TEST(OnboardingInfoJson, GoldenWithStarter) {
  TempDir dir;
  const std::string home = dir / "home";
  fs::create_directories(home + "/.ssh");
  fs::create_directories(home + "/projects");
  fs::create_directories(home + "/.config/gcloud");
  fs::create_directories(dir / "aws-target");
  fs::create_directory_symlink(dir / "aws-target", home + "/.aws");

  LocalPolicy starter;
  starter.version = 3;
  starter.file_rules.push_back(Rule("ssh", "/Users/*/.ssh/**"));
  // An empty slot is left out of catalog_present. It still counts in the serialized starter and in
  // the round-trip size.
  starter.file_rules.push_back(LocalPolicy::FileSlot{});
  starter.file_rules.push_back(Rule("aws", "/Users/*/.aws/**"));  // a link: present for Any
  starter.file_rules.push_back(Rule("gnupg", "/Users/*/.gnupg/**"));
  starter.file_rules.push_back(Rule("kube", "/home/dev/.kube/**"));  // not of the home form
  starter.file_rules.push_back(Rule("ssh-star", "/Users/*/.ssh/*"));
  starter.file_rules.push_back(Rule("gcloud", "/Users/*/.config/gcloud/**"));
  // A rule of another group is left out of catalog_present altogether. kube and ssh-star, which
  // belong to the right group, appear as false.
  starter.file_rules.push_back(Rule("other", "/Users/*/projects/**", "build-outputs"));
  FileRule own = Rule("mine\x01", "/Users/*/.ssh/**");
  starter.file_rules.push_back(own);

  EXPECT_EQ(BuildOnboardingInfoJson(home, &starter, "seeded"),
            "{\"ok\":true,\"home\":\"" + home + "\",\"starter_status\":\"seeded\",\"starter\":" +
                LocalPolicyStore::Serialize(starter) +
                ",\"catalog_present\":{\"ssh\":true,\"aws\":true,\"gnupg\":false,\"kube\":false,"
                "\"ssh-star\":false,\"gcloud\":true,\"mine\\u0001\":true},"
                "\"suggestions_present\":{\"code\":false,\"projects\":true,\"dev\":false,\"src\":false,"
                "\"repos\":false,\"git\":false,\"workspace\":false,\"Developer\":false,"
                "\"Documents/GitHub\":false}}");
  // The starter is embedded as a JSON value that reads back as the same policy.
  LocalPolicy round_trip;
  ASSERT_TRUE(LocalPolicyStore::Deserialize(LocalPolicyStore::Serialize(starter), round_trip));
  // The count includes the empty slot, so slots survive the round trip.
  EXPECT_EQ(round_trip.file_rules.size(), starter.file_rules.size());
}

}  // namespace
}  // namespace keelstone::applist
