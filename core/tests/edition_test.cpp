/*
 * Checks how an edition name is parsed, named and read from a configuration map, and how
 * ApplyEditionDefaults rewrites the offline, audit upload and working mode settings. Parsing
 * ignores case and takes an empty name as Fleet. Any other name is rejected, and the output keeps
 * its old value. The defaults are driven through Fields, which owns the settings and hands
 * ApplyEditionDefaults a view of pointers to them.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/edition.h"
#include "core/edition_defaults.h"

namespace keelstone {
namespace {

TEST(Edition, ParsesCaseInsensitivelyAndDefaultsToFleet) {
  struct Case {
    const char* text;
    bool ok;
    Edition edition;
  } cases[] = {
      {"", true, Edition::Fleet},     {"fleet", true, Edition::Fleet}, {"FLEET", true, Edition::Fleet},
      {"solo", true, Edition::Solo},  {"SoLo", true, Edition::Solo},   {"team", false, Edition::Fleet},
      {" solo", false, Edition::Fleet},
  };
  // Blanks are not trimmed, so " solo" is rejected just like "team".
  for (const Case& c : cases) {
    Edition edition = Edition::Fleet;
    std::string error;
    EXPECT_EQ(ParseEdition(c.text, edition, error), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(edition, c.edition) << c.text;
  }
  // The output starts as Solo so the last check shows a failed parse leaves it as it was, while
  // the error lists the accepted names.
  Edition edition = Edition::Solo;
  std::string error;
  EXPECT_FALSE(ParseEdition("Team", edition, error));
  EXPECT_EQ(error, "unknown edition value: Team (expected: fleet, solo)");
  EXPECT_EQ(edition, Edition::Solo);
}

TEST(Edition, NamesAndConfMap) {
  EXPECT_STREQ(EditionToString(Edition::Fleet), "fleet");
  EXPECT_STREQ(EditionToString(Edition::Solo), "solo");
  EXPECT_STREQ(EditionToString(static_cast<Edition>(7)), "unknown");

  Edition edition = Edition::Solo;
  std::string error;
  // With no edition key the output is reset to Fleet, overwriting the Solo set just above.
  EXPECT_TRUE(ParseEditionFromConfMap({}, edition, error));
  EXPECT_EQ(edition, Edition::Fleet);
  EXPECT_TRUE(ParseEditionFromConfMap({{"edition", "Solo"}}, edition, error));
  EXPECT_EQ(edition, Edition::Solo);
  EXPECT_FALSE(ParseEditionFromConfMap({{"edition", "x"}}, edition, error));
}

struct Fields {
  Edition edition = Edition::Fleet;
  std::optional<bool> offline_explicit;
  bool working_mode_set = false;
  bool offline = false;
  bool audit_upload = true;
  int32_t working_mode = 0;

  // The view points into this object, so it is usable only while these Fields live;
  // ApplyEditionDefaults writes its results through those pointers.
  EditionConfigView View() {
    return {&edition, &offline_explicit, &working_mode_set, &offline, &audit_upload, &working_mode};
  }
};

TEST(EditionDefaults, FleetChangesNothing) {
  Fields f;
  std::string error;
  EXPECT_TRUE(ApplyEditionDefaults(f.View(), error));
  EXPECT_FALSE(f.offline);
  EXPECT_TRUE(f.audit_upload);
  EXPECT_EQ(f.working_mode, 0);
}

TEST(EditionDefaults, SoloRunsOfflineEnforcingWithoutAuditUpload) {
  Fields f;
  f.edition = Edition::Solo;
  std::string error;
  EXPECT_TRUE(ApplyEditionDefaults(f.View(), error));
  EXPECT_TRUE(f.offline);
  EXPECT_FALSE(f.audit_upload);
  EXPECT_EQ(f.working_mode, 1);

  // A working mode chosen by a settings document stays.
  Fields chosen;
  chosen.edition = Edition::Solo;
  // working_mode_set marks the mode as already chosen, so Solo keeps its 0 instead of raising it
  // to 1.
  chosen.working_mode_set = true;
  EXPECT_TRUE(ApplyEditionDefaults(chosen.View(), error));
  EXPECT_EQ(chosen.working_mode, 0);

  Fields explicit_on;
  explicit_on.edition = Edition::Solo;
  explicit_on.offline_explicit = true;
  EXPECT_TRUE(ApplyEditionDefaults(explicit_on.View(), error));
  EXPECT_TRUE(explicit_on.offline);
}

TEST(EditionDefaults, SoloWithExplicitOnlineIsAnErrorAndChangesNothing) {
  Fields f;
  f.edition = Edition::Solo;
  f.offline_explicit = false;
  f.offline = true;  // as if --offline were given: it does not excuse the key
  std::string error;
  // An explicit offline_mode of false conflicts with Solo; the call fails before writing anything,
  // so audit_upload and working_mode keep their starting values.
  EXPECT_FALSE(ApplyEditionDefaults(f.View(), error));
  EXPECT_EQ(error, "edition=solo requires offline_mode=true; explicit offline_mode=0 is a configuration error.");
  EXPECT_TRUE(f.audit_upload);
  EXPECT_EQ(f.working_mode, 0);
}

}  // namespace
}  // namespace keelstone
