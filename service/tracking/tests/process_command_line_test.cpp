// test-label: service
// Class-60 replies as the command-line reader takes them: every bound of the counted string is
// checked before a byte of text is read.
#include "service/tracking/process_command_line.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <vector>

namespace keelstone::windows {
namespace {

// A reply buffer with a counted string at its head; `text_at` is the text's offset in the reply.
struct Reply {
  // Storage is in 8-byte words so the counted string's pointer field is aligned, with 64 spare
  // words so Set can place text past the declared reply size without writing outside the vector.
  std::vector<ULONGLONG> storage;
  size_t bytes;
  // For example size 47 gives (47+7)/8 = 6 words plus the 64 spare ones, while bytes keeps the 47
  // the parser is told.
  explicit Reply(size_t size) : storage((size + 7) / 8 + 64, 0), bytes(size) {}
  unsigned char* data() { return reinterpret_cast<unsigned char*>(storage.data()); }
  void Set(size_t text_at, USHORT length, const std::wstring& text) {
    UNICODE_STRING head{};
    head.Length = length;
    head.MaximumLength = length;
    // Buffer holds an address inside the storage, so moving text_at moves that address and the
    // parser has to check it against the reply range.
    head.Buffer = reinterpret_cast<PWSTR>(data() + text_at);
    std::memcpy(data(), &head, sizeof head);
    if (text_at + text.size() * sizeof(WCHAR) <= storage.size() * 8) {
      std::memcpy(data() + text_at, text.data(), text.size() * sizeof(WCHAR));
    }
  }
};

TEST(ProcessCommandLine, ReplyBoundsTable) {
  // On 64-bit Windows the head is 16 bytes and the 16-character text is 32 bytes, so the first
  // case's reply is exactly 48 bytes.
  const size_t head = sizeof(UNICODE_STRING);
  const std::wstring text = L"agent.exe --flag";
  const USHORT length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  struct Case {
    const char* name;
    size_t reply_bytes;
    size_t text_at;
    USHORT length;
    int32_t status;
    std::string result;
  };
  // In these expectations status 0 comes with text, 1 with a zero length, and 2 with any broken
  // bound: text overlapping the head, past the reply end, an odd byte count or an odd address.
  const std::vector<Case> cases = {
      {"text right after the head", head + length, head, length, 0, "agent.exe --flag"},
      {"reply shorter than the head", head - 1, head, length, 2, ""},
      {"text inside the head", head + length, head - sizeof(WCHAR), length, 2, ""},
      {"text beyond the reply", head + length, head + length + 8, length, 2, ""},
      {"text running past the end", head + length - sizeof(WCHAR), head, length, 2, ""},
      {"huge length", head + length, head, 0xFFFC, 2, ""},
      {"odd length", head + length, head, static_cast<USHORT>(length - 1), 2, ""},
      {"misaligned text", head + length + 8, head + 1, length, 2, ""},
      {"zero length", head + length, head, 0, 1, ""},
  };
  for (const Case& c : cases) {
    Reply reply(c.reply_bytes);
    reply.Set(c.text_at, c.length, text);
    const CmdlineResult result = ParseCommandLineReply(reply.data(), c.reply_bytes);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.text, c.result) << c.name;
  }
  // An all-zero head has length 0 and a null buffer, and gets the same status 1 as the zero-length
  // case.
  Reply null_buffer(head);
  std::memset(null_buffer.data(), 0, head);
  EXPECT_EQ(ParseCommandLineReply(null_buffer.data(), head).status, 1);
}

// 511 letters plus a two-unit pair make 513 units; the cut drops the high surrogate too, so
// exactly the 511 letters come back.
TEST(ProcessCommandLine, CutTo512UnitsWithoutALoneHighSurrogate) {
  std::u16string units(511, u'a');
  units += u"\xD83D\xDE00";  // the pair straddles the 512-unit cut
  std::wstring wide(units.begin(), units.end());  // unit for unit, as the native query reports
  const USHORT length = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
  Reply reply(sizeof(UNICODE_STRING) + length);
  reply.Set(sizeof(UNICODE_STRING), length, wide);
  const CmdlineResult result = ParseCommandLineReply(reply.data(), sizeof(UNICODE_STRING) + length);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.text, std::string(511, 'a'));
}

TEST(ProcessCommandLine, NoProcessAndZeroesArePermanent) {
  // A zero in either argument gives status 1.
  EXPECT_EQ(ReadProcessCommandLine(0, 5).status, 1);
  EXPECT_EQ(ReadProcessCommandLine(5, 0).status, 1);
}

}  // namespace
}  // namespace keelstone::windows
