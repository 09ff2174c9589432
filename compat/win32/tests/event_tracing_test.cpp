// test-label: win32
// The Event Tracing for Windows stand-in: machine-wide real-time sessions (names, control by name
// or handle, from another process), provider enabling with level and event-id filters, buffers,
// flushing and lost events, the consumer functions, TDH property reads, InetPtonW and the
// performance counter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>
#include <evntcons.h>
#include <evntrace.h>
#include <tdh.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/win32/event_tracing.h"
#include "compat/win32/fault_injection.h"
#include "compat/win32/machine_prefix.h"
#include "tests/support/temp_dir.h"

namespace {

using keelstone::win32::TraceEventForTesting;

// The two providers differ only in the last byte, so enabling one must not match the other.
const GUID kProvider = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kOtherProvider = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// A properties block with room for a 64-unit name.
struct Props {
  // The storage is a vector of uint64_t, which rounds the size up to whole 8-byte words and keeps
  // the block aligned. Wnode.BufferSize tells the callee how much room follows the structure for
  // the name at LoggerNameOffset. ClientContext 2 is read back later through QUERY.
  Props(ULONG flush_timer = 0, ULONG buffer_kb = 1, ULONG max_buffers = 2)
      : storage((sizeof(EVENT_TRACE_PROPERTIES) + 64 * sizeof(WCHAR) + 7) / 8, 0) {
    get()->Wnode.BufferSize = static_cast<ULONG>(storage.size() * 8);
    get()->Wnode.Flags = WNODE_FLAG_TRACED_GUID;
    get()->Wnode.ClientContext = 2;
    get()->BufferSize = buffer_kb;
    get()->MinimumBuffers = 1;
    get()->MaximumBuffers = max_buffers;
    get()->FlushTimer = flush_timer;
    get()->LogFileMode = EVENT_TRACE_REAL_TIME_MODE;
    get()->LoggerNameOffset = sizeof(EVENT_TRACE_PROPERTIES);
  }
  EVENT_TRACE_PROPERTIES* get() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(storage.data()); }
  // Reads the wide name at LoggerNameOffset, which StartTraceW and ControlTraceW fill in. Because
  // the storage starts zeroed, a block nobody filled gives "".
  std::wstring Name() {
    return reinterpret_cast<const wchar_t*>(reinterpret_cast<char*>(get()) + get()->LoggerNameOffset);
  }
  std::vector<uint64_t> storage;
};

// Adding the id to the time stamp gives each event a distinct stamp. Every event carries a Text
// and a Number property, which the Consumer reads back through TDH.
TraceEventForTesting Event(uint16_t id, uint8_t level = 4, const GUID& provider = kProvider) {
  TraceEventForTesting e;
  e.provider = provider;
  e.pid = 321;
  e.thread_id = 7;
  e.time_stamp = 133000000000000000ULL + id;
  e.id = id;
  e.level = level;
  e.properties = {keelstone::win32::WideStringProperty(L"Text", L"hello"),
                  keelstone::win32::UInt32Property(L"Number", 0xA1B2C3D4)};
  return e;
}

// Builds an EVENT_FILTER_EVENT_ID holding the ids, with FilterIn choosing whether they are kept or
// excluded. The storage is local and only has to live until EnableTraceEx2 returns. With no ids,
// no filter descriptor is passed, so the provider is enabled by level alone.
ULONG EnableIds(TRACEHANDLE session, UCHAR level, std::vector<USHORT> ids, bool filter_in) {
  std::vector<uint8_t> storage(offsetof(EVENT_FILTER_EVENT_ID, Events) + ids.size() * sizeof(USHORT) + 2);
  auto* f = reinterpret_cast<EVENT_FILTER_EVENT_ID*>(storage.data());
  f->FilterIn = filter_in ? TRUE : FALSE;
  f->Count = static_cast<USHORT>(ids.size());
  if (!ids.empty()) {
    std::memcpy(storage.data() + offsetof(EVENT_FILTER_EVENT_ID, Events), ids.data(),
                ids.size() * sizeof(USHORT));
  }
  EVENT_FILTER_DESCRIPTOR d{};
  d.Ptr = reinterpret_cast<ULONGLONG>(f);
  d.Size = static_cast<ULONG>(offsetof(EVENT_FILTER_EVENT_ID, Events) + ids.size() * sizeof(USHORT));
  d.Type = EVENT_FILTER_TYPE_EVENT_ID;
  ENABLE_TRACE_PARAMETERS p{};
  p.Version = ENABLE_TRACE_PARAMETERS_VERSION_2;
  p.EnableFilterDesc = &d;
  p.FilterDescCount = ids.empty() ? 0 : 1;
  return EnableTraceEx2(session, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, level, 0, 0, 0, &p);
}

struct Received {
  uint16_t id;
  uint32_t pid;
  uint8_t level;
  std::wstring text;
  uint32_t number;
};

// Opens the real-time session by name with itself as the callback context. RunOnThread runs
// ProcessTrace on a separate thread, which blocks until the trace is closed or the session stops.
// The destructor closes the handle before joining so that thread can return.
class Consumer {
 public:
  explicit Consumer(const wchar_t* name) {
    std::wstring logger(name);
    EVENT_TRACE_LOGFILEW logfile{};
    logfile.LoggerName = logger.data();
    logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
    logfile.EventRecordCallback = &Consumer::OnEvent;
    logfile.Context = this;
    handle_ = OpenTraceW(&logfile);
  }
  ~Consumer() {
    if (handle_ != INVALID_PROCESSTRACE_HANDLE) CloseTrace(handle_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return handle_ != INVALID_PROCESSTRACE_HANDLE; }
  void RunOnThread() {
    thread_ = std::thread([this] { status_ = ProcessTrace(&handle_, 1, nullptr, nullptr); done_ = true; });
  }
  void Join() { thread_.join(); }
  bool done() const { return done_; }
  ULONG status() const { return status_; }
  TRACEHANDLE handle() const { return handle_; }
  std::vector<Received> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  // Runs on the ProcessTrace thread. For each event it reads both properties through TDH. It also
  // checks that a buffer one byte short is refused and that an unknown name gives ERROR_NOT_FOUND.
  // The result is stored under mu_ because the test thread reads events_ at the same time.
  static void WINAPI OnEvent(PEVENT_RECORD r) {
    auto* self = static_cast<Consumer*>(r->UserContext);
    Received got{r->EventHeader.EventDescriptor.Id, r->EventHeader.ProcessId,
                 r->EventHeader.EventDescriptor.Level, L"", 0};
    PROPERTY_DATA_DESCRIPTOR d{};
    d.ArrayIndex = 0xFFFFFFFFu;
    d.PropertyName = reinterpret_cast<ULONGLONG>(L"Text");
    ULONG size = 0;
    if (TdhGetPropertySize(r, 0, nullptr, 1, &d, &size) == ERROR_SUCCESS) {
      std::vector<BYTE> buf(size);
      // The short-buffer check is skipped when size is 0 or 1, where size - 1 would give no
      // meaningful short buffer.
      if (size > 1) {
        EXPECT_EQ(TdhGetProperty(r, 0, nullptr, 1, &d, size - 1, buf.data()),
                  static_cast<ULONG>(ERROR_INSUFFICIENT_BUFFER));
      }
      if (TdhGetProperty(r, 0, nullptr, 1, &d, size, buf.data()) == ERROR_SUCCESS) {
        // The bytes are read as a null-terminated wide string.
        got.text.assign(reinterpret_cast<const wchar_t*>(buf.data()));
      }
    }
    d.PropertyName = reinterpret_cast<ULONGLONG>(L"Number");
    // Number is taken only when its size is exactly 4 bytes. Otherwise got.number stays 0.
    if (TdhGetPropertySize(r, 0, nullptr, 1, &d, &size) == ERROR_SUCCESS && size == 4) {
      TdhGetProperty(r, 0, nullptr, 1, &d, 4, reinterpret_cast<PBYTE>(&got.number));
    }
    d.PropertyName = reinterpret_cast<ULONGLONG>(L"Absent");
    EXPECT_EQ(TdhGetPropertySize(r, 0, nullptr, 1, &d, &size), static_cast<ULONG>(ERROR_NOT_FOUND));
    std::lock_guard<std::mutex> lock(self->mu_);
    self->events_.push_back(got);
  }

  TRACEHANDLE handle_ = INVALID_PROCESSTRACE_HANDLE;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<ULONG> status_{0};
  std::mutex mu_;
  std::vector<Received> events_;
};

// Polls every 5 ms and returns true as soon as pred holds. It returns false once about ms
// milliseconds have passed without pred holding.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 10000) {
  for (int waited = 0; !pred(); waited += 5) {
    if (waited > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class EventTracingTest : public ::testing::Test {
 protected:
  // Machine-wide state is rooted in a fresh temporary directory for each test. TearDown undoes the
  // filter refusal and the injected failures so they do not carry into later tests.
  void SetUp() override { keelstone::win32::SetMachineRootForTesting(dir_.Path().string()); }
  void TearDown() override {
    keelstone::win32::RefuseTraceEventFilters(false);
    keelstone::win32::ClearInjectedFailures();
    keelstone::win32::SetMachineRootForTesting("");
  }
  keelstone::test::TempDir dir_;
};

// Names collide regardless of case, so "KS-TEST" is refused. A query by "ks-test" reports the
// spelling and properties given at start.
TEST_F(EventTracingTest, SessionNamesAreMachineWideAndCaseInsensitive) {
  Props p;
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartTraceW(&h, L"Ks-Test", p.get()), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_NE(h, 0u);
  EXPECT_EQ(p.Name(), L"Ks-Test");
  Props again;
  TRACEHANDLE h2 = 0;
  EXPECT_EQ(StartTraceW(&h2, L"KS-TEST", again.get()), static_cast<ULONG>(ERROR_ALREADY_EXISTS));
  Props query;
  EXPECT_EQ(ControlTraceW(0, L"ks-test", query.get(), EVENT_TRACE_CONTROL_QUERY),
            static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(query.Name(), L"Ks-Test");
  EXPECT_EQ(query.get()->MaximumBuffers, 2u);
  EXPECT_EQ(query.get()->Wnode.ClientContext, 2u);
  Props stop;
  // After STOP, both the handle and the name give ERROR_WMI_INSTANCE_NOT_FOUND.
  EXPECT_EQ(ControlTraceW(h, nullptr, stop.get(), EVENT_TRACE_CONTROL_STOP), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(ControlTraceW(h, nullptr, stop.get(), EVENT_TRACE_CONTROL_QUERY),
            static_cast<ULONG>(ERROR_WMI_INSTANCE_NOT_FOUND));
  EXPECT_EQ(ControlTraceW(0, L"Ks-Test", stop.get(), EVENT_TRACE_CONTROL_STOP),
            static_cast<ULONG>(ERROR_WMI_INSTANCE_NOT_FOUND));
  // The name is free again; the old handle stays dead.
  EXPECT_EQ(StartTraceW(&h2, L"Ks-Test", again.get()), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_NE(h2, h);
  EXPECT_EQ(ControlTraceW(h, nullptr, stop.get(), EVENT_TRACE_CONTROL_FLUSH),
            static_cast<ULONG>(ERROR_WMI_INSTANCE_NOT_FOUND));
  EXPECT_EQ(ControlTraceW(h2, nullptr, stop.get(), EVENT_TRACE_CONTROL_STOP), static_cast<ULONG>(ERROR_SUCCESS));
}

TEST_F(EventTracingTest, BadPropertiesAndArguments) {
  TRACEHANDLE h = 0;
  Props small;
  // Each block carries exactly one fault. A size one byte short of the structure gives
  // ERROR_BAD_LENGTH. A name offset at the very end and a mode without real-time each give
  // ERROR_INVALID_PARAMETER.
  small.get()->Wnode.BufferSize = sizeof(EVENT_TRACE_PROPERTIES) - 1;
  EXPECT_EQ(StartTraceW(&h, L"Ks-Bad", small.get()), static_cast<ULONG>(ERROR_BAD_LENGTH));
  Props offset;
  offset.get()->LoggerNameOffset = offset.get()->Wnode.BufferSize;
  EXPECT_EQ(StartTraceW(&h, L"Ks-Bad", offset.get()), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  Props file_mode;
  file_mode.get()->LogFileMode = 0;
  EXPECT_EQ(StartTraceW(&h, L"Ks-Bad", file_mode.get()), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  Props ok;
  EXPECT_EQ(StartTraceW(&h, L"", ok.get()), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(StartTraceW(nullptr, L"Ks-Bad", ok.get()), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  keelstone::win32::InjectFailure("StartTraceW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(StartTraceW(&h, L"Ks-Bad", ok.get()), static_cast<ULONG>(ERROR_ACCESS_DENIED));
  // Control code 9 is refused, and handle 12345 was never issued by StartTraceW.
  EXPECT_EQ(ControlTraceW(0, L"Ks-Bad", ok.get(), 9), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(EnableTraceEx2(12345, &kProvider, EVENT_CONTROL_CODE_ENABLE_PROVIDER, 4, 0, 0, 0, nullptr),
            static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EVENT_TRACE_LOGFILEW missing{};
  std::wstring name = L"Ks-Nothing";
  missing.LoggerName = name.data();
  missing.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  missing.EventRecordCallback = [](PEVENT_RECORD) {};
  // No session named Ks-Nothing exists, so OpenTraceW gives the invalid handle. CloseTrace on a
  // handle never opened gives ERROR_INVALID_HANDLE.
  EXPECT_EQ(OpenTraceW(&missing), INVALID_PROCESSTRACE_HANDLE);
  EXPECT_EQ(CloseTrace(999), static_cast<ULONG>(ERROR_INVALID_HANDLE));
}

TEST_F(EventTracingTest, LevelAndEventIdFiltersChooseWhatIsBuffered) {
  Props p;
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartTraceW(&h, L"Ks-Filter", p.get()), static_cast<ULONG>(ERROR_SUCCESS));
  // With this one session, WriteTraceEvent returns 1 when the event was buffered and 0 when
  // nothing took it. Before enabling, nothing does.
  EXPECT_EQ(keelstone::win32::WriteTraceEvent(Event(1)), 0) << "provider not enabled";
  ASSERT_EQ(EnableIds(h, 4, {1, 2}, true), static_cast<ULONG>(ERROR_SUCCESS));
  struct Case {
    TraceEventForTesting event;
    int buffered;
  };
  // Ids 1 and 2 are let in at level 4. Event 1 passes, and event 2 at level 1 is within level 4.
  // Event 3 is not in the list. Level 5 is above the enabled level. The other provider was never
  // enabled.
  const Case in_cases[] = {{Event(1), 1}, {Event(2, 1), 1}, {Event(3), 0}, {Event(1, 5), 0},
                           {Event(1, 4, kOtherProvider), 0}};
  for (const Case& c : in_cases) EXPECT_EQ(keelstone::win32::WriteTraceEvent(c.event), c.buffered) << c.event.id;
  // With FilterIn false, the listed id is excluded. At level 5, event 1 is dropped and event 3 is
  // kept.
  ASSERT_EQ(EnableIds(h, 5, {1}, false), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(keelstone::win32::WriteTraceEvent(Event(1)), 0);
  EXPECT_EQ(keelstone::win32::WriteTraceEvent(Event(3, 5)), 1);
  // While filters are refused, any id filter fails with ERROR_NOT_SUPPORTED. Enabling without one
  // still succeeds, so event 77 is buffered until the provider is disabled.
  keelstone::win32::RefuseTraceEventFilters(true);
  EXPECT_EQ(EnableIds(h, 5, {1}, true), static_cast<ULONG>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(EnableIds(h, 5, {}, true), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(keelstone::win32::WriteTraceEvent(Event(77)), 1);
  EXPECT_EQ(EnableTraceEx2(h, &kProvider, EVENT_CONTROL_CODE_DISABLE_PROVIDER, 0, 0, 0, 0, nullptr),
            static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(keelstone::win32::WriteTraceEvent(Event(77)), 0);
  ControlTraceW(h, nullptr, p.get(), EVENT_TRACE_CONTROL_STOP);
}

TEST_F(EventTracingTest, EventsWaitInTheBuffersUntilAFlushAndOverflowIsLost) {
  // Two 1 KB buffers cannot hold 40 events. How many fit depends on the size of each event, so the
  // test only requires both counts to be above zero and EventsLost to match the count lost.
  Props p(/*flush_timer=*/0, /*buffer_kb=*/1, /*max_buffers=*/2);  // 2 KB of buffers
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartTraceW(&h, L"Ks-Buffers", p.get()), static_cast<ULONG>(ERROR_SUCCESS));
  ASSERT_EQ(EnableIds(h, 5, {}, true), static_cast<ULONG>(ERROR_SUCCESS));
  Consumer consumer(L"Ks-Buffers");
  ASSERT_TRUE(consumer.ok());
  consumer.RunOnThread();
  int buffered = 0, lost = 0;
  for (uint16_t id = 1; id <= 40; ++id) {
    (keelstone::win32::WriteTraceEvent(Event(id)) == 1 ? buffered : lost)++;
  }
  ASSERT_GT(buffered, 0);
  ASSERT_GT(lost, 0);
  Props query;
  ASSERT_EQ(ControlTraceW(h, nullptr, query.get(), EVENT_TRACE_CONTROL_QUERY), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(query.get()->EventsLost, static_cast<ULONG>(lost));
  // With FlushTimer 0, buffered events stay put. The 50 ms pause shows that nothing reaches the
  // consumer before an explicit FLUSH.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(consumer.Events().empty()) << "nothing is handed over without a flush";
  ASSERT_EQ(ControlTraceW(h, nullptr, query.get(), EVENT_TRACE_CONTROL_FLUSH), static_cast<ULONG>(ERROR_SUCCESS));
  ASSERT_TRUE(WaitFor([&] { return consumer.Events().size() == static_cast<size_t>(buffered); }));
  Received first = consumer.Events()[0];
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.pid, 321u);
  EXPECT_EQ(first.text, L"hello");
  EXPECT_EQ(first.number, 0xA1B2C3D4u);
  // Emptied buffers take events again; STOP hands the rest over and ends the consumer.
  EXPECT_EQ(keelstone::win32::WriteTraceEvent(Event(100)), 1);
  Props stop;
  ASSERT_EQ(ControlTraceW(0, L"Ks-Buffers", stop.get(), EVENT_TRACE_CONTROL_STOP), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(stop.get()->EventsLost, static_cast<ULONG>(lost));
  consumer.Join();
  EXPECT_EQ(consumer.status(), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(consumer.Events().back().id, 100);
}

TEST_F(EventTracingTest, FlushTimerHandsEventsOver) {
  // A nonzero FlushTimer hands events over without an explicit FLUSH. The wait for the event is
  // bounded by WaitFor's limit.
  Props p(/*flush_timer=*/1, 16, 4);
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartTraceW(&h, L"Ks-Timer", p.get()), static_cast<ULONG>(ERROR_SUCCESS));
  ASSERT_EQ(EnableIds(h, 5, {}, true), static_cast<ULONG>(ERROR_SUCCESS));
  Consumer consumer(L"Ks-Timer");
  consumer.RunOnThread();
  ASSERT_EQ(keelstone::win32::WriteTraceEvent(Event(5)), 1);
  ASSERT_TRUE(WaitFor([&] { return consumer.Events().size() == 1; }));
  // CloseTrace ends ProcessTrace while the session goes on.
  EXPECT_EQ(CloseTrace(consumer.handle()), static_cast<ULONG>(ERROR_CTX_CLOSE_PENDING));
  ASSERT_TRUE(WaitFor([&] { return consumer.done(); }));
  Props stop;
  EXPECT_EQ(ControlTraceW(h, nullptr, stop.get(), EVENT_TRACE_CONTROL_STOP), static_cast<ULONG>(ERROR_SUCCESS));
}

TEST_F(EventTracingTest, AnotherProcessWritesAndStopsTheSession) {
  Props p;
  TRACEHANDLE h = 0;
  ASSERT_EQ(StartTraceW(&h, L"Ks-Shared", p.get()), static_cast<ULONG>(ERROR_SUCCESS));
  ASSERT_EQ(EnableIds(h, 5, {}, true), static_cast<ULONG>(ERROR_SUCCESS));
  Consumer consumer(L"Ks-Shared");
  consumer.RunOnThread();
  // The forked child writes one event and stops the session by an upper-case name. It ends with
  // _exit so the test framework's teardown does not run in the child. The parent's consumer
  // receives the event and ends, showing that sessions and their buffers are shared between
  // processes.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int written = keelstone::win32::WriteTraceEvent(Event(9));
    Props stop;
    ULONG status = ControlTraceW(0, L"KS-SHARED", stop.get(), EVENT_TRACE_CONTROL_STOP);
    _exit(written == 1 && status == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  consumer.Join();
  ASSERT_EQ(consumer.Events().size(), 1u);
  EXPECT_EQ(consumer.Events()[0].id, 9);
}

TEST(InetPtonWTest, Addresses) {
  struct Case {
    int family;
    const wchar_t* text;
    int result;
  };
  // Each of these is refused with 0: an incomplete dotted address, an IPv6 text for AF_INET, a
  // zone suffix, a non-ASCII digit and an empty string. The IPv4-mapped IPv6 form is accepted.
  const Case cases[] = {{AF_INET, L"192.0.2.1", 1},     {AF_INET, L"192.0.2", 0},
                        {AF_INET, L"::1", 0},           {AF_INET6, L"2001:db8::1", 1},
                        {AF_INET6, L"::ffff:1.2.3.4", 1}, {AF_INET6, L"fe80::1%3", 0},
                        {AF_INET6, L"\u0661::1", 0},    {AF_INET6, L"", 0}};
  for (const Case& c : cases) {
    uint8_t buf[16] = {};
    EXPECT_EQ(InetPtonW(c.family, c.text, buf), c.result) << c.family;
  }
  uint8_t v4[4];
  ASSERT_EQ(InetPtonW(AF_INET, L"192.0.2.1", v4), 1);
  EXPECT_EQ(v4[0], 192);
  EXPECT_EQ(v4[3], 1);
  // An unsupported family gives -1 rather than 0.
  EXPECT_EQ(InetPtonW(AF_UNIX, L"x", v4), -1);
}

TEST(PerformanceCounterTest, MonotonicTicksAtTheReportedFrequency) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  // A frequency of 10 MHz means 100 ns ticks, so a 20 ms sleep must advance the counter by at
  // least 200000.
  EXPECT_EQ(f.QuadPart, 10000000);
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  EXPECT_GE(b.QuadPart - a.QuadPart, 200000);
}

}  // namespace
