// test-label: win32 tsan
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <windows.h>
#include <wtsapi32.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "compat/win32/fault_injection.h"
#include "compat/win32/handle_table.h"
#include "compat/win32/machine_prefix.h"
#include "compat/win32/named_pipe.h"
#include "tests/support/temp_dir.h"

namespace {

// Every test in the fixture uses this one name. Each test closes its instances before it ends, and
// once a name has no instance left, opening it gives ERROR_FILE_NOT_FOUND (checked at the end of
// the first test), so tests do not see each other's pipes.
constexpr const wchar_t* kPipe = L"\\\\.\\pipe\\ostrik-test";

class NamedPipes : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory as the machine root. The pipe folders that the
  // ownership and descriptor tests stat and chown live under it, as dir_.Path() + "/pipe".
  void SetUp() override { keelstone::win32::SetMachineRootForTesting(dir_.Path().string()); }
  // Undoes the process-wide state that tests change: failures injected with InjectFailure, session
  // overrides from SetSessionForUid and SetSessionState, and the machine root. Without this, a
  // failure injected for CreateNamedPipeW would make a later test's Instance() fail.
  void TearDown() override {
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::ClearSessionOverrides();
    keelstone::win32::SetMachineRootForTesting("");
  }

  // Creates a message-type duplex instance in message read mode, with unlimited instances, 64 KiB
  // buffers and default security. open_extra replaces FILE_FLAG_OVERLAPPED rather than adding to
  // it, so a caller that wants overlapped I/O plus another flag passes both, as the first-instance
  // calls do.
  HANDLE Instance(DWORD open_extra = FILE_FLAG_OVERLAPPED) {
    return CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX | open_extra,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  }
  // Share mode 0 and OPEN_EXISTING. The SQOS impersonation bits are always set and flags are ORed
  // onto them, so the impersonation-level test calls CreateFileW itself to control the quality of
  // service exactly.
  HANDLE Client(DWORD flags = 0) {
    return CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION | flags, nullptr);
  }
  // A server instance with a connected client.
  void Connect(HANDLE* server, HANDLE* client, DWORD client_flags = 0) {
    *server = Instance();
    ASSERT_NE(*server, INVALID_HANDLE_VALUE);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = ConnectNamedPipe(*server, &ov);
    // A freshly created instance has no client yet, so the overlapped connect must pend. If the
    // client had opened first, the call would instead fail with ERROR_PIPE_CONNECTED, as the first
    // test shows.
    ASSERT_FALSE(ok);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    *client = Client(client_flags);
    ASSERT_NE(*client, INVALID_HANDLE_VALUE);
    // The manual-reset event is signalled once the client's open completes the pending connect.
    // The 5 s bound keeps a broken connect from hanging the test.
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
    DWORD ignored;
    EXPECT_TRUE(GetOverlappedResult(*server, &ov, &ignored, FALSE));
    CloseHandle(ov.hEvent);
  }

  keelstone::test::TempDir dir_;
};

// Reads one message the way the service does: 8 KiB at a time, overlapped.
std::string ReadMessage(HANDLE pipe, int* pieces, int* more_data) {
  // Callers own the counters: they are incremented, never reset here. For example, a 20000-byte
  // message read into 8192-byte pieces gives 8192 + 8192 + 3616 bytes, so pieces rises by 3 and
  // more_data by 2.
  std::string out;
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    // The byte count argument is null because the read is overlapped; the count is taken from
    // GetOverlappedResult below, whether the read completed at once or pended.
    BOOL ok = ReadFile(pipe, buffer, sizeof(buffer), nullptr, &ov);
    DWORD error = ok ? 0 : GetLastError();
    // An infinite wait: a message that never comes blocks the calling test.
    if (!ok && error == ERROR_IO_PENDING) WaitForSingleObject(ov.hEvent, INFINITE);
    // bWait can be FALSE because the read has either completed synchronously or its event was just
    // waited on.
    ok = GetOverlappedResult(pipe, &ov, &got, FALSE);
    error = ok ? 0 : GetLastError();
    // The piece is appended before the error is judged, because ERROR_MORE_DATA still delivers a
    // full buffer of the message.
    out.append(buffer, got);
    ++*pieces;
    if (error == ERROR_MORE_DATA) {
      ++*more_data;
      continue;
    }
    // Any other error fails the expectation but still ends the loop, so the caller gets what was
    // read so far.
    EXPECT_EQ(error, 0u);
    break;
  }
  CloseHandle(ov.hEvent);
  return out;
}

// Covers the pipe name's life: not found, then listening, busy, connected, disconnected, and gone
// again when its last instance closes.
TEST_F(NamedPipes, MissingPipeIsNotFoundAndBusyMeansNoInstanceListens) {
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(WaitNamedPipeW(kPipe, 10));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // An instance listens from its creation: a client connects before ConnectNamedPipe, which then
  // reports the connection, in overlapped and synchronous mode alike.
  for (DWORD open_extra : {static_cast<DWORD>(FILE_FLAG_OVERLAPPED), 0u}) {
    // The same sequence runs once with an overlapped instance and once with a synchronous one; ov
    // is passed to ConnectNamedPipe only in overlapped mode.
    HANDLE server = Instance(open_extra);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WaitNamedPipeW(kPipe, 0));  // an instance is free
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    // The only instance is taken: busy at once, and a wait for a free one times out.
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_FALSE(WaitNamedPipeW(kPipe, 20));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // ERROR_PIPE_CONNECTED reports that the client arrived before ConnectNamedPipe; callers count
    // it as a successful connect.
    EXPECT_FALSE(ConnectNamedPipe(server, open_extra ? &ov : nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    // The client leaves without the server disconnecting: connecting again is refused.
    CloseHandle(client);
    EXPECT_FALSE(ConnectNamedPipe(server, open_extra ? &ov : nullptr));
    // ERROR_NO_DATA: the client has closed but the server has not called DisconnectNamedPipe yet.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    // Disconnected, the instance listens only after ConnectNamedPipe.
    ASSERT_TRUE(DisconnectNamedPipe(server));
    // The instance still exists after disconnecting, so the error is busy rather than not found,
    // until ConnectNamedPipe makes it listen again.
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    if (open_extra) {
      EXPECT_FALSE(ConnectNamedPipe(server, &ov));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      // The 50 ms timeout shows that the connect really waits for a client and has not completed
      // on its own.
      EXPECT_EQ(WaitForSingleObject(ov.hEvent, 50), static_cast<DWORD>(WAIT_TIMEOUT));
      // A waiting client is released as soon as the instance listens.
      EXPECT_TRUE(WaitNamedPipeW(kPipe, NMPWAIT_WAIT_FOREVER));
      client = Client();
      ASSERT_NE(client, INVALID_HANDLE_VALUE);
      ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5000), WAIT_OBJECT_0);
      DWORD n;
      EXPECT_TRUE(GetOverlappedResult(server, &ov, &n, FALSE));
      CloseHandle(client);
    } else {
      HANDLE late = INVALID_HANDLE_VALUE;
      // In synchronous mode ConnectNamedPipe blocks the calling thread, so the client has to come
      // from another thread. late is read only after join, so the two threads never touch it at
      // once.
      std::thread connector([&] {
        EXPECT_TRUE(WaitNamedPipeW(kPipe, NMPWAIT_WAIT_FOREVER));
        late = Client();
      });
      EXPECT_TRUE(ConnectNamedPipe(server, nullptr));  // blocks until the client came
      connector.join();
      ASSERT_NE(late, INVALID_HANDLE_VALUE);
      CloseHandle(late);
    }
    CloseHandle(ov.hEvent);
    CloseHandle(server);
  }

  // A pending connect is cancelled with 995; the pipe goes away with its last instance.
  HANDLE server = Instance();
  // Disconnecting an instance that never had a client succeeds, and leaves it not listening until
  // ConnectNamedPipe.
  ASSERT_TRUE(DisconnectNamedPipe(server));
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(ConnectNamedPipe(server, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(CancelIoEx(server, &ov));
  DWORD n;
  // bWait TRUE waits for the cancellation to complete, which reports ERROR_OPERATION_ABORTED
  // (995).
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  CloseHandle(ov.hEvent);
  CloseHandle(server);
  // With its only instance closed, the name no longer exists, so the open fails with not found
  // rather than busy.
  EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedPipes, MessageModeReadsReportMoreDataAndKeepMessagesApart) {
  HANDLE server, client;
  Connect(&server, &client);
  std::string big(20000, 'a');
  // The 'b' is the last byte of the first 8192-byte piece, so a piece boundary off by one byte
  // changes the reassembled string.
  big[8191] = 'b';
  DWORD written;
  ASSERT_TRUE(WriteFile(client, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
  // A zero-length write is still a message: it is read back as one piece with no ERROR_MORE_DATA.
  ASSERT_TRUE(WriteFile(client, "", 0, &written, nullptr));  // an empty message
  ASSERT_TRUE(WriteFile(client, "two", 3, &written, nullptr));
  int pieces = 0, more = 0;
  EXPECT_EQ(ReadMessage(server, &pieces, &more), big);
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(more, 2);
  // Reset because ReadMessage only adds to the counters. The third read's counters are left
  // unchecked.
  pieces = more = 0;
  EXPECT_EQ(ReadMessage(server, &pieces, &more), "");
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(ReadMessage(server, &pieces, &more), "two");

  // The client reads in byte mode: messages run together, and the end is a broken pipe.
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The server handle is overlapped, so each write takes ov and passes a null count. The same ov
  // is reused because every write is waited on before the next one starts.
  for (const char* part : {"abc", "def"}) {
    BOOL ok = WriteFile(server, part, 3, nullptr, &ov);
    if (!ok) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
    ASSERT_TRUE(GetOverlappedResult(server, &ov, &written, TRUE));
    EXPECT_EQ(written, 3u);
  }
  CloseHandle(ov.hEvent);
  // Closing the server's handle leaves the unread data readable, then the pipe is broken.
  CloseHandle(server);
  std::string got;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(client, buffer, sizeof(buffer), &n, nullptr) && n > 0) got.append(buffer, n);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(got, "abcdef");
  CloseHandle(client);
}

TEST_F(NamedPipes, DisconnectDiscardsWhatTheClientHasNotRead) {
  HANDLE server, client;
  Connect(&server, &client);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written;
  // The write may complete at once or pend; either is accepted, and GetOverlappedResult then waits
  // for it.
  ASSERT_TRUE(WriteFile(server, "lost", 4, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &written, TRUE));
  ASSERT_TRUE(DisconnectNamedPipe(server));
  char buffer[16];
  // 99 is a sentinel, showing that the failed read sets the count to 0 rather than leaving it as
  // it was.
  DWORD n = 99;
  EXPECT_FALSE(ReadFile(client, buffer, sizeof(buffer), &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(WriteFile(client, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  // A read pending in the client when the server disconnects ends the same way.
  CloseHandle(client);
  // After the client closes, the same instance is made to listen again for a second client.
  ASSERT_FALSE(ConnectNamedPipe(server, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  client = Client();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &written, TRUE));
  DWORD error = 0;
  std::thread reader([&] {
    DWORD got;
    if (!ReadFile(client, buffer, sizeof(buffer), &got, nullptr)) error = GetLastError();
  });
  // The 20 ms sleep only makes it likely that the reader is blocked before the disconnect. If the
  // disconnect came first, the read would fail with the same error, as the first half of this test
  // shows.
  Sleep(20);
  ASSERT_TRUE(DisconnectNamedPipe(server));
  reader.join();
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
  CloseHandle(ov.hEvent);
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(NamedPipes, PendingReadIsCancelledWith995AndAClientLeavingBreaksIt) {
  HANDLE server, client;
  Connect(&server, &client);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buffer[8192];
  // Nothing has been written yet, so the read pends.
  ASSERT_FALSE(ReadFile(server, buffer, sizeof(buffer), nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  DWORD n = 0;
  // With bWait FALSE, a read still in progress reports ERROR_IO_INCOMPLETE instead of blocking.
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  // CancelIoEx cancels I/O issued by any thread, so cancelling from a second thread still ends the
  // read that this thread started.
  std::thread canceller([&] { EXPECT_TRUE(CancelIoEx(server, &ov)); });
  canceller.join();
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // Once the read has completed as aborted, no request matches ov, so ERROR_NOT_FOUND is reported.
  EXPECT_FALSE(CancelIoEx(server, &ov));  // nothing left to cancel
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  ASSERT_FALSE(ReadFile(server, buffer, sizeof(buffer), nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // The client leaving completes the pending read with ERROR_BROKEN_PIPE.
  CloseHandle(client);
  EXPECT_FALSE(GetOverlappedResult(server, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  DWORD written;
  // The expression is true only if both the write call and its completion succeed, so the check
  // passes whether the write fails at once or on completion.
  EXPECT_FALSE(WriteFile(server, "x", 1, nullptr, &ov) && GetOverlappedResult(server, &ov, &written, TRUE));
  CloseHandle(ov.hEvent);
  CloseHandle(server);
}

TEST_F(NamedPipes, WritesPendWhileThePeerDoesNotReadAndFlushWaitsForTheReader) {
  HANDLE server, client;
  Connect(&server, &client);
  std::string reply(1 << 20, 'r');
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // 1 MiB is far more than the 64 KiB buffers hold, so the write pends until the peer reads.
  ASSERT_FALSE(WriteFile(server, reply.data(), static_cast<DWORD>(reply.size()), nullptr, &ov));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // The 50 ms timeout shows the write waiting while nobody reads.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    DWORD n;
    // The client reads in byte mode in 64 KiB chunks, until every byte has arrived or a read
    // fails.
    while (got.size() < reply.size() && ReadFile(client, buffer, sizeof(buffer), &n, nullptr)) {
      got.append(buffer, n);
    }
  });
  DWORD written = 0;
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &written, TRUE));
  EXPECT_EQ(written, reply.size());
  reader.join();
  EXPECT_EQ(got, reply);

  // Unread bytes: the flush has no limit of its own and returns only once the client read them
  // (a server that must not wait for a silent client bounds the flush itself).
  ASSERT_TRUE(WriteFile(server, "tail", 4, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &written, TRUE));
  // Atomic because the flusher thread writes it while the main thread reads it.
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    EXPECT_TRUE(FlushFileBuffers(server));
    flushed = true;
  });
  // The 100 ms gives FlushFileBuffers time to return if it were not waiting for the reader;
  // reading "tail" below is what lets it finish.
  Sleep(100);
  EXPECT_FALSE(flushed.load());
  char buffer[16];
  DWORD n;
  ASSERT_TRUE(ReadFile(client, buffer, sizeof(buffer), &n, nullptr));
  flusher.join();
  EXPECT_TRUE(flushed.load());
  // A client that leaves ends a waiting flush too.
  ASSERT_TRUE(WriteFile(server, "tail", 4, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(GetOverlappedResult(server, &ov, &written, TRUE));
  std::thread leaver([&] {
    Sleep(50);
    CloseHandle(client);
  });
  // The result is not checked: the test only shows that the flush returns once the client has
  // closed.
  FlushFileBuffers(server);
  leaver.join();
  CloseHandle(ov.hEvent);
  CloseHandle(server);
}

TEST_F(NamedPipes, ImpersonationGivesTheCallersSidIntegrityAndSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the caller is expected to map to LocalSystem";
  // Maps uid 0 to session 3 and marks that session active; GetNamedPipeClientSessionId and
  // WTSQuerySessionInformationW below read these overrides back.
  keelstone::win32::SetSessionForUid(0, 3);
  keelstone::win32::SetSessionState(3, WTSActive);
  HANDLE server, client;
  Connect(&server, &client);
  ULONG session = 0, pid = 0;
  ASSERT_TRUE(GetNamedPipeClientSessionId(server, &session));
  EXPECT_EQ(session, 3u);
  ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
  // Client and server are in the same process, so the client's pid is this test's own.
  EXPECT_EQ(pid, static_cast<ULONG>(getpid()));
  LPWSTR state = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 3, WTSConnectState, &state, &bytes));
  // The WTSConnectState result is read as a DWORD, so the buffer must hold at least 4 bytes.
  EXPECT_GE(bytes, 4u);
  EXPECT_EQ(*reinterpret_cast<DWORD*>(state), static_cast<DWORD>(WTSActive));
  WTSFreeMemory(state);

  HANDLE token = nullptr;
  // Before impersonation the thread has no token of its own: ERROR_NO_TOKEN.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  // Nothing read from the client yet: there is no identity to take.
  EXPECT_FALSE(ImpersonateNamedPipeClient(server));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_IMPERSONATE));
  DWORD written;
  ASSERT_TRUE(WriteFile(client, "hello", 5, &written, nullptr));
  int pieces = 0, more = 0;
  // Reading the client's message is what makes its identity available to
  // ImpersonateNamedPipeClient.
  ASSERT_EQ(ReadMessage(server, &pieces, &more), "hello");
  ASSERT_TRUE(ImpersonateNamedPipeClient(server));
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));
  DWORD size = 0;
  // The first call, with no buffer, fails with ERROR_INSUFFICIENT_BUFFER and reports the needed
  // size; the second call fills a buffer of that size.
  EXPECT_FALSE(GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::string label(size, '\0');
  ASSERT_TRUE(GetTokenInformation(token, TokenIntegrityLevel, label.data(), size, &size));
  // The integrity level is the last sub-authority of the label's SID.
  PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
  // An administrator's process that no service manager started: high, not system, integrity.
  EXPECT_EQ(*GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1),
            static_cast<DWORD>(SECURITY_MANDATORY_HIGH_RID));
  std::string user(256, '\0');
  // A fixed 256-byte buffer for TokenUser, with no size query first.
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), 256, &size));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text));
  EXPECT_STREQ(text, L"S-1-5-18");
  LocalFree(text);
  CloseHandle(token);
  // RevertToSelf drops the impersonation token, so opening the thread token fails again.
  ASSERT_TRUE(RevertToSelf());
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token));

  // Makes the next ImpersonateNamedPipeClient call fail with ERROR_ACCESS_DENIED; TearDown clears
  // the injection.
  keelstone::win32::InjectFailure("ImpersonateNamedPipeClient", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ImpersonateNamedPipeClient(server));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(NamedPipes, TheClientsImpersonationLevelDecidesHowItsTokenOpens) {
  struct Row {
    const char* name;
    DWORD flags;
    DWORD as_client;  // OpenThreadToken with OpenAsSelf FALSE: 0 or the error
    DWORD as_self;    // and with TRUE
  };
  const Row rows[] = {
      {"no quality of service", 0, 0, 0},
      {"impersonation", SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION, 0, 0},
      {"delegation", SECURITY_SQOS_PRESENT | SECURITY_DELEGATION, 0, 0},
      {"identification", SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, ERROR_BAD_IMPERSONATION_LEVEL, 0},
      {"anonymous", SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, ERROR_CANT_OPEN_ANONYMOUS, ERROR_CANT_OPEN_ANONYMOUS},
  };
  for (const Row& row : rows) {
    // A synchronous instance, so connect and read are plain blocking calls with no OVERLAPPED.
    HANDLE server = Instance(0);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // flags are exactly row.flags, so the "no quality of service" row opens without
    // SECURITY_SQOS_PRESENT at all.
    HANDLE client = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, row.flags, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << row.name;
    // The client is already open, so the connect reports ERROR_PIPE_CONNECTED.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    DWORD written = 0, got = 0;
    char buffer[8];
    // One message must be read before impersonation is possible, as the previous test shows.
    ASSERT_TRUE(WriteFile(client, "hi", 2, &written, nullptr));
    ASSERT_TRUE(ReadFile(server, buffer, sizeof(buffer), &got, nullptr)) << GetLastError();
    ASSERT_TRUE(ImpersonateNamedPipeClient(server)) << row.name;
    // OpenAsSelf TRUE opens the token with the process's own identity. That is why the
    // identification row fails only as client, while the anonymous row fails both ways.
    for (BOOL as_self : {FALSE, TRUE}) {
      HANDLE token = nullptr;
      const DWORD expected = as_self ? row.as_self : row.as_client;
      const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, as_self, &token);
      // The open must succeed exactly when the row expects no error.
      EXPECT_EQ(opened != FALSE, expected == 0) << row.name << " as_self " << as_self;
      if (opened) {
        CloseHandle(token);
      } else {
        EXPECT_EQ(GetLastError(), expected) << row.name << " as_self " << as_self;
      }
    }
    // Reverting before the next row keeps each row's token checks starting from the process's own
    // identity.
    RevertToSelf();
    CloseHandle(client);
    CloseHandle(server);
  }
}

TEST_F(NamedPipes, AnotherUsersPipeTakesInstancesOnlyWithoutTheFirstInstanceFlag) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the pipe to another uid";
  // Another user's live pipe under the name (a squatter, as another process): the service's
  // first-instance flag refuses to join it; without the flag LocalSystem may add an instance,
  // as Windows' default pipe DACL lets it.
  std::string pipe_dir = dir_.Path().string() + "/pipe";
  ASSERT_TRUE(keelstone::win32::MakeDirectories(pipe_dir));
  std::string folder = keelstone::win32::PipeFolderPath(L"ostrik-test");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // The folder holds Unix sockets; here the squatter's is named 1, while the descriptor test finds
  // this process's socket under its pid.
  std::string path = folder + "/1";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sizeof - 1 together with the zeroed addr leaves sun_path null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  // A bound, listening socket and its folder owned by uid 65534 make the name look like another
  // user's live pipe.
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Instance(FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE joined = Instance();
  EXPECT_NE(joined, INVALID_HANDLE_VALUE);
  CloseHandle(joined);
  // Closing the fd leaves the socket file in place with nobody listening on it.
  close(fd);
  // What a process that ended left behind is no pipe: the next first instance takes it over.
  HANDLE server = Instance(FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE);
  EXPECT_NE(server, INVALID_HANDLE_VALUE);
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The takeover makes the folder this process's (uid 0).
  EXPECT_EQ(st.st_uid, 0u);
  CloseHandle(server);
  EXPECT_NE(stat(folder.c_str(), &st), 0);  // gone with the last instance

  // A pipe folder another user controls, or one anybody may rename entries in, is not trusted.
  ASSERT_EQ(chown(pipe_dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Instance(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_EQ(chown(pipe_dir.c_str(), 0, 0), 0);
  // Mode 0777 lets anybody rename entries, and is refused; 01777 adds the sticky bit and is
  // accepted.
  ASSERT_EQ(chmod(pipe_dir.c_str(), 0777), 0);
  EXPECT_EQ(Instance(), INVALID_HANDLE_VALUE);
  ASSERT_EQ(chmod(pipe_dir.c_str(), 01777), 0);  // sticky: others cannot replace our entries
  server = Instance();
  EXPECT_NE(server, INVALID_HANDLE_VALUE);
  CloseHandle(server);
}

TEST_F(NamedPipes, SecurityDescriptorSetsWhoMayConnectAndWhoMayAddInstances) {
  // GENERIC_WRITE includes FILE_CREATE_PIPE_INSTANCE: every user may add instances. Read and
  // write data alone lets every user connect, but not serve.
  struct Case {
    const wchar_t* sddl;
    // Expected mode bits of the pipe folder and of this process's socket for each descriptor. Only
    // the first case, which lets everyone add instances, gives the folder 01777.
    unsigned folder_mode;
    unsigned socket_mode;
  } cases[] = {
      {L"D:P(A;;GA;;;SY)(A;;GRGW;;;WD)", 01777, 0666},
      {L"D:P(A;;GA;;;SY)(A;;0x0012019b;;;WD)", 0755, 0666},
      {L"D:P(A;;GA;;;SY)(A;;GA;;;OW)", 0755, 0600},
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};
    // The first-instance flag is set and the instance limit is 255.
    HANDLE server = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 255, 65536, 65536, 0, &sa);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // The name is passed in upper case while kPipe is lower case, and the same folder is expected,
    // so folder lookup here ignores case.
    const std::string folder = keelstone::win32::PipeFolderPath(L"OSTRIK-TEST");
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.folder_mode);
    // This process's socket is named by its pid.
    ASSERT_EQ(stat((folder + "/" + std::to_string(getpid())).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.socket_mode);
    // A second first-instance create, while this process's own first instance exists, is refused.
    HANDLE second = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 255, 65536, 65536, 0, &sa);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(server);
    // The descriptor from ConvertStringSecurityDescriptorToSecurityDescriptorW is freed with
    // LocalFree.
    LocalFree(sd);
  }
  // Makes the next CreateNamedPipeW fail with ERROR_NO_SYSTEM_RESOURCES, which Instance() then
  // reports.
  keelstone::win32::InjectFailure("CreateNamedPipeW", ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_EQ(Instance(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SYSTEM_RESOURCES));
}

TEST_F(NamedPipes, OwnerOfAPipeIsTheServingAccount) {
  HANDLE server, client;
  Connect(&server, &client);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(owner, &text));
  // Root maps to LocalSystem; any other uid u maps to S-1-22-1-u, for example uid 1000 gives
  // S-1-22-1-1000.
  const std::wstring expected = geteuid() == 0 ? L"S-1-5-18" : L"S-1-22-1-" + std::to_wstring(geteuid());
  EXPECT_EQ(std::wstring(text), expected);
  LocalFree(text);
  // owner points into descriptor, so its text is taken before descriptor is freed.
  LocalFree(descriptor);
  // Only the owner is modelled; other handles have no owner here.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Only pipe handles report an owner here: an event gives ERROR_NOT_SUPPORTED.
  EXPECT_EQ(GetSecurityInfo(event, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  CloseHandle(event);
  CloseHandle(client);
  CloseHandle(server);
}

TEST(SystemMessages, KnownCodesHaveTextOthersFail) {
  wchar_t buffer[256];
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // n counts the characters written, without the terminator, so buffer + n - 2 gives the message's
  // last two characters.
  const DWORD n = FormatMessageW(flags, nullptr, ERROR_PIPE_BUSY, 0, buffer, 256, nullptr);
  ASSERT_GT(n, 2u);
  EXPECT_EQ(std::wstring(buffer + n - 2), L"\r\n");
  // A code with no message text fails with ERROR_MR_MID_NOT_FOUND.
  EXPECT_EQ(FormatMessageW(flags, nullptr, 54321, 0, buffer, 256, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  // A 4-character buffer cannot hold the ERROR_PIPE_BUSY text, so the call fails with
  // ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(FormatMessageW(flags, nullptr, ERROR_PIPE_BUSY, 0, buffer, 4, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
