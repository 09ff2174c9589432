// The pipe exchange of ostrikctl. The exit code is the tool's whole answer to the desktop
// program, which runs it elevated and cannot see its output; the printed texts serve a person.
#include "ctl/ctl_exchange.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/json_read.h"

namespace keelstone::ctl {
namespace {

const wchar_t kPipeName[] = L"\\\\.\\pipe\\ostrikctl";
constexpr int kOpenAttempts = 10;
constexpr DWORD kBusyWaitMs = 500;
constexpr DWORD kReadPiece = 4096;

// The stream ends when the person at the console says so; that is its normal end, not a failure.
BOOL WINAPI EndStreamOnCtrlC(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  return FALSE;
}

void WriteAll(const std::string& text, std::FILE* stream) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

// Reads until the service closes its end (or a read fails), appending each piece; with `echo`
// each piece goes to standard output as it arrives instead.
void ReadToEnd(HANDLE pipe, std::string* reply, bool echo) {
  char piece[kReadPiece];
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(pipe, piece, kReadPiece, &got, nullptr);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (got > 0) {
      if (echo) {
        std::fwrite(piece, 1, got, stdout);
        std::fflush(stdout);
      } else {
        reply->append(piece, got);
      }
    }
    if (!ok && error == ERROR_MORE_DATA) continue;
    if (!ok || got == 0) return;
  }
}

}  // namespace

std::string BuildRequestEnvelope(const CtlArgs& args) {
  // The verb, the hash and the built bodies need no escaping, and a payload body is a JSON
  // object text already, so concatenation builds the envelope.
  std::string out = "{\"cmd\":\"" + args.verb + "\"";
  if (args.has_body || args.verified_read) out += ",\"body\":" + args.body;
  if (!args.expected_hash.empty()) out += ",\"expected_hash\":\"" + args.expected_hash + "\"";
  if (args.has_expected_version) out += ",\"expected_version\":" + std::to_string(args.expected_version);
  out += "}";
  return out;
}

int ResponseExitCode(const std::string& reply) {
  // Strict as the payload check, and nested no deeper than the printing of the body can walk.
  rapidjson::Document doc;
  if (!IsWellFormedJsonObject(reply) || !ParseJsonStrict(doc, reply.data(), reply.size()) || !doc.IsObject()) {
    return kExitMalformedReply;
  }
  auto status = doc.FindMember("status");
  if (status == doc.MemberEnd() || !status->value.IsUint()) return kExitMalformedReply;
  auto body = doc.FindMember("body");
  if (body == doc.MemberEnd()) return kExitMalformedReply;
  if (status->value.GetUint() != 0) return kExitServiceRefused;
  if (!body->value.IsObject()) return kExitOk;
  auto ok = body->value.FindMember("ok");
  if (ok == body->value.MemberEnd() || !ok->value.IsBool()) return kExitOk;
  if (!ok->value.GetBool()) return kExitNotOk;
  auto push = body->value.FindMember("push");
  if (push == body->value.MemberEnd() || !push->value.IsObject()) return kExitOk;
  auto all_ok = push->value.FindMember("all_ok");
  if (all_ok != push->value.MemberEnd() && all_ok->value.IsBool() && !all_ok->value.GetBool()) return kExitPushFailed;
  return kExitOk;
}

int PrintResponseEnvelope(const std::string& reply) {
  const int code = ResponseExitCode(reply);
  if (code == kExitMalformedReply) {
    std::fputs("ostrikctl: malformed response envelope\n", stderr);
    WriteAll(std::string(reply.c_str()), stderr);  // up to the first NUL byte
    std::fputc('\n', stderr);
    return code;
  }
  rapidjson::Document doc;
  ParseJsonStrict(doc, reply.data(), reply.size());
  rapidjson::StringBuffer compact;
  rapidjson::Writer<rapidjson::StringBuffer> writer(compact);
  doc.FindMember("body")->value.Accept(writer);
  std::FILE* stream = code == kExitOk ? stdout : stderr;
  std::fwrite(compact.GetString(), 1, compact.GetSize(), stream);
  std::fputc('\n', stream);
  return code;
}

int OpenControlPipeQuietly(HANDLE* pipe, unsigned long* error) {
  *pipe = INVALID_HANDLE_VALUE;
  *error = ERROR_SUCCESS;
  for (int attempt = 1;; ++attempt) {
    // The service impersonates the caller to learn its account and integrity level.
    HANDLE handle = CreateFileW(kPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      *pipe = handle;
      return kExitOk;
    }
    *error = GetLastError();
    if (*error == ERROR_FILE_NOT_FOUND) return kExitPipeNotFound;
    if (*error != ERROR_PIPE_BUSY) return kExitOpenFailed;
    (void)WaitNamedPipeW(kPipeName, kBusyWaitMs);
    if (attempt >= kOpenAttempts) return kExitPipeBusy;
  }
}

int OpenControlPipe(HANDLE* pipe) {
  unsigned long error = ERROR_SUCCESS;
  const int opened = OpenControlPipeQuietly(pipe, &error);
  if (opened == kExitPipeNotFound) {
    std::fputs("ostrikctl: service pipe not found. Is the Ostrik service running? (`sc.exe query ostrik`)\n", stderr);
  } else if (opened == kExitOpenFailed) {
    std::fprintf(stderr, "ostrikctl: CreateFileW failed (err=%lu)\n", error);
  } else if (opened == kExitPipeBusy) {
    std::fputs("ostrikctl: pipe stayed busy for 5s \xE2\x80\x94 giving up\n", stderr);
  }
  return opened;
}

bool CallServicePipe(const std::string& request, std::string* reply) {
  reply->clear();
  HANDLE pipe = INVALID_HANDLE_VALUE;
  unsigned long error = ERROR_SUCCESS;
  if (OpenControlPipeQuietly(&pipe, &error) != kExitOk) return false;
  DWORD written = 0;
  if (!WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) ||
      written != request.size()) {
    CloseHandle(pipe);
    return false;
  }
  ReadToEnd(pipe, reply, false);
  CloseHandle(pipe);
  return !reply->empty();
}

int RunPipeExchange(const CtlArgs& args) {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  const int opened = OpenControlPipe(&pipe);
  if (opened != kExitOk) return opened;
  const std::string request = BuildRequestEnvelope(args);
  DWORD written = 0;
  if (!WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
    const unsigned long error = GetLastError();
    CloseHandle(pipe);
    std::fprintf(stderr, "ostrikctl: WriteFile failed (err=%lu)\n", error);
    return kExitWriteFailed;
  }
  if (args.verb == "tail-events") {
    // The service answers with an acknowledgement line and then one line per event until it
    // ends the stream: shown as it comes, judged by nobody.
    SetConsoleCtrlHandler(EndStreamOnCtrlC, TRUE);
    ReadToEnd(pipe, nullptr, true);
    CloseHandle(pipe);
    return kExitOk;
  }
  std::string reply;
  ReadToEnd(pipe, &reply, false);
  CloseHandle(pipe);
  return PrintResponseEnvelope(reply);
}

}  // namespace keelstone::ctl
