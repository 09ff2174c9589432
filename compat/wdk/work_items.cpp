// Work items: run later at PASSIVE_LEVEL, taken in FIFO order per queue, either by a pool of
// worker threads (so two items, even of one queue, can run at the same time, as on Windows) or
// by hand from a test.
#include <deque>
#include <map>
#include <thread>

#include "compat/wdk/kernel_internal.h"

// A work item is tied to the driver of its device when it is allocated. The queued flag is set
// from IoQueueWorkItem until a worker or RunWorkItems takes the item, and it makes a second
// queueing or an IoFreeWorkItem in that span a reported violation.
struct _IO_WORKITEM {
  PDEVICE_OBJECT device = nullptr;
  keelstone::wdk::LoadedDriver* driver = nullptr;
  bool queued = false;
  PIO_WORKITEM_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  WORK_QUEUE_TYPE queue = DelayedWorkQueue;
};

namespace keelstone::wdk {
namespace {

// Queue indices outside 0..kQueues-1 are sent to the delayed queue by IoQueueWorkItem.
constexpr int kQueues = 3;
constexpr int kWorkers = 4;
// Hyper-critical, then critical, then delayed.
constexpr int kServeOrder[kQueues] = {HyperCriticalWorkQueue, CriticalWorkQueue, DelayedWorkQueue};

// One instance, guarded by mutex. While manual is set, workers take nothing. Running counts items
// taken but not yet returned, so that DrainWorkItems can wait for them. Allocated keeps a
// live-item count per driver, and an entry is erased when its count reaches zero.
struct WorkState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<_IO_WORKITEM*> queues[kQueues];
  bool manual = false;
  bool workers_started = false;
  size_t running = 0;
  std::map<const LoadedDriver*, size_t> allocated;
};

// Never destroyed: worker threads may still wait on it while the process exits.
WorkState& State() {
  static WorkState* state = new WorkState();
  return *state;
}

// The device is read before the routine runs, because the routine may free the item. This releases
// the reference IoQueueWorkItem took, and only after the DriverCall scope has closed.
void RunItem(_IO_WORKITEM* item) {
  PDEVICE_OBJECT device = item->device;
  {
    DriverCall call(item->driver, "work item");
    item->routine(device, item->context);
  }
  ObfDereferenceObject(device);
}

// Scans in kServeOrder and returns the first non-empty queue, or nullptr when every queue is
// empty.
std::deque<_IO_WORKITEM*>* NextQueueLocked(WorkState& state) {
  for (int queue : kServeOrder) {
    if (!state.queues[queue].empty()) return &state.queues[queue];
  }
  return nullptr;
}

// The lock is dropped around RunItem, so other workers and new queueing proceed while a routine
// runs. The notify after running is decremented wakes DrainWorkItems.
void Worker() {
  WorkState& state = State();
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    state.changed.wait(lock, [&] { return !state.manual && NextQueueLocked(state) != nullptr; });
    std::deque<_IO_WORKITEM*>* queue = NextQueueLocked(state);
    _IO_WORKITEM* item = queue->front();
    queue->pop_front();
    item->queued = false;
    state.running++;
    lock.unlock();
    RunItem(item);
    lock.lock();
    state.running--;
    state.changed.notify_all();
  }
}

// Started on the first queueing outside manual mode. The threads are detached and never joined,
// which is why State is never destroyed.
void StartWorkersLocked(WorkState& state) {
  if (state.workers_started) return;
  state.workers_started = true;
  for (int worker = 0; worker < kWorkers; ++worker) std::thread(Worker).detach();
}

}  // namespace

void SetWorkItemsManual(bool manual) {
  WorkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.manual = manual;
  // Wakes the workers so that leaving manual mode lets them take what queued meanwhile.
  state.changed.notify_all();
}

size_t PendingWorkItems() {
  WorkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  size_t count = 0;
  for (const auto& queue : state.queues) count += queue.size();
  return count;
}

// Runs items on the caller's thread, at most max of them, and returns how many ran (0 when all
// queues are empty). It takes from the queues in array index order, not kServeOrder. The lock is
// released around RunItem, so a routine may queue more items, and this same call can run them.
size_t RunWorkItems(size_t max) {
  WorkState& state = State();
  size_t ran = 0;
  while (ran < max) {
    _IO_WORKITEM* item = nullptr;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      for (auto& queue : state.queues) {
        if (!queue.empty()) {
          item = queue.front();
          queue.pop_front();
          break;
        }
      }
      if (!item) break;
      item->queued = false;
      state.running++;
    }
    RunItem(item);
    ran++;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.running--;
    state.changed.notify_all();
  }
  return ran;
}

void DrainWorkItems() {
  WorkState& state = State();
  std::unique_lock<std::mutex> lock(state.mutex);
  // In manual mode no worker takes items, so the wait ends once nothing is running, even with
  // items still queued. Otherwise it also waits for every queue to empty.
  state.changed.wait(lock, [&] {
    if (state.running != 0) return false;
    if (state.manual) return true;
    for (const auto& queue : state.queues) {
      if (!queue.empty()) return false;
    }
    return true;
  });
}

size_t WorkItemsOf(const LoadedDriver* driver) {
  WorkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.allocated.find(driver);
  return it == state.allocated.end() ? 0 : it->second;
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  // An injected failure returns nullptr before anything is allocated or counted.
  if (TakeInjectedFailure("IoAllocateWorkItem")) return nullptr;
  auto* item = new _IO_WORKITEM();
  item->device = deviceObject;
  item->driver = DriverOfDevice(deviceObject);
  WorkState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.allocated[item->driver]++;
  return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM ioWorkItem) {
  WorkState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    // The violation is reported, and the item stays allocated and counted.
    if (ioWorkItem->queued) {
      ReportViolation("IoFreeWorkItem of a work item that is still queued");
      return;
    }
    if (--state.allocated[ioWorkItem->driver] == 0) state.allocated.erase(ioWorkItem->driver);
  }
  delete ioWorkItem;
}

VOID IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine,
                     WORK_QUEUE_TYPE queueType, PVOID context) {
  WorkState& state = State();
  ObfReferenceObject(ioWorkItem->device);  // the device stays while the item is queued
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ioWorkItem->queued) {
    ReportViolation("IoQueueWorkItem of a work item that is already queued");
    return;
  }
  int queue = static_cast<int>(queueType);
  if (queue < 0 || queue >= kQueues) queue = DelayedWorkQueue;
  ioWorkItem->queued = true;
  // The routine and context are replaced on each queueing, so an item that has run may be queued
  // again with new ones.
  ioWorkItem->routine = workerRoutine;
  ioWorkItem->context = context;
  ioWorkItem->queue = static_cast<WORK_QUEUE_TYPE>(queue);
  state.queues[queue].push_back(ioWorkItem);
  if (!state.manual) StartWorkersLocked(state);
  state.changed.notify_all();
}

}  // extern "C"
