// Kernel objects: reference counts, object types and kernel handles.
#include <map>
#include <mutex>
#include <unordered_map>

#include "compat/wdk/kernel_internal.h"

// Holds only the object kind; ObReferenceObjectByHandle and ObOpenObjectByPointer compare it with
// the kind the object was registered under.
struct _OBJECT_TYPE {
  keelstone::wdk::ObjectKind kind;
};

namespace keelstone::wdk {
namespace {

// Registration starts refs at 1. When a dereference brings it to 0, the entry is erased and
// destroy runs.
struct ObjectEntry {
  ObjectKind kind;
  long refs;
  std::function<void()> destroy;
};

// A handle keeps one reference on its object. ObOpenObjectByPointer takes that reference before
// the handle is made, and ZwClose drops it.
struct HandleEntry {
  void* object;
  ACCESS_MASK access;
};

// One mutex guards both maps and next_handle.
struct ObjectTables {
  std::mutex mutex;
  std::unordered_map<void*, ObjectEntry> objects;
  std::map<uint64_t, HandleEntry> handles;
  // Handles step by 4 and are never reused: the first is 0xFFFFFFFF80000004, the next
  // 0xFFFFFFFF80000008.
  uint64_t next_handle = 0xFFFFFFFF80000004ULL;
};

// Never destroyed: detached system threads drop their last references while the process exits.
ObjectTables& Tables() {
  static ObjectTables* tables = new ObjectTables();
  return *tables;
}

// Static type objects that drivers reach through the exported PsProcessType, PsThreadType and
// IoFileObjectType pointers.
_OBJECT_TYPE g_process_type{ObjectKind::kProcess};
_OBJECT_TYPE g_thread_type{ObjectKind::kThread};
_OBJECT_TYPE g_file_type{ObjectKind::kFile};
POBJECT_TYPE g_process_type_pointer = &g_process_type;
POBJECT_TYPE g_thread_type_pointer = &g_thread_type;
POBJECT_TYPE g_file_type_pointer = &g_file_type;

}  // namespace

// An entry already registered at the same address is replaced without running its destroy. The
// caller owns the initial reference.
void RegisterObject(void* object, ObjectKind kind, std::function<void()> destroy) {
  ObjectTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.objects[object] = ObjectEntry{kind, 1, std::move(destroy)};
}

// Returns false for an address that was never registered or has already been destroyed.
bool ObjectIsKind(void* object, ObjectKind kind) {
  ObjectTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(object);
  return it != t.objects.end() && it->second.kind == kind;
}

// Works like ObfReferenceObject but returns false instead of reporting a violation, for lookups
// that may find a dead object.
bool TryReferenceObject(void* object) {
  ObjectTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(object);
  if (it == t.objects.end() || it->second.refs <= 0) return false;
  it->second.refs++;
  return true;
}

// Takes no reference of its own, so the caller must already hold one for the handle to own.
HANDLE CreateKernelHandle(void* object, ACCESS_MASK access) {
  ObjectTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  uint64_t value = t.next_handle;
  t.next_handle += 4;
  t.handles[value] = HandleEntry{object, access};
  return reinterpret_cast<HANDLE>(value);
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

// Drivers pass *PsProcessType and the like, so each export points at a pointer to the static type
// object.
POBJECT_TYPE* PsProcessType = &g_process_type_pointer;
POBJECT_TYPE* PsThreadType = &g_thread_type_pointer;
POBJECT_TYPE* IoFileObjectType = &g_file_type_pointer;

// Returns the new count, or 0 after reporting a violation for an object that is unknown or has no
// references left.
LONG_PTR ObfReferenceObject(PVOID object) {
  ObjectTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.objects.find(object);
  if (it == t.objects.end() || it->second.refs <= 0) {
    ReportViolation("INVALID_REFERENCE: ObReferenceObject of something that is not a live object");
    return 0;
  }
  return ++it->second.refs;
}

// destroy is moved out and run after the lock is released. A destroy can itself dereference
// objects, for example the process destructor drops its image file, and that would deadlock on the
// same non-recursive mutex.
LONG_PTR ObfDereferenceObject(PVOID object) {
  std::function<void()> destroy;
  long refs;
  {
    ObjectTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(object);
    if (it == t.objects.end() || it->second.refs <= 0) {
      ReportViolation("REFERENCE_BY_POINTER: ObDereferenceObject without a reference");
      return 0;
    }
    // For example, refs 1 becomes 0: the entry is erased, so any later reference or dereference of
    // the address reports a violation.
    refs = --it->second.refs;
    if (refs == 0) {
      destroy = std::move(it->second.destroy);
      t.objects.erase(it);
    }
  }
  if (destroy) destroy();
  return refs;
}

// The granted access reported is the one stored when the handle was made. desiredAccess and
// accessMode take no part in the result.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desiredAccess,
                                   POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handleInformation) {
  RequireBelowDispatch("ObReferenceObjectByHandle");
  *object = nullptr;
  // An injected failure returns before any lookup, leaving *object null.
  if (auto failure = TakeInjectedFailure("ObReferenceObjectByHandle")) return *failure;
  ObjectTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto handle_it = t.handles.find(reinterpret_cast<uint64_t>(handle));
  if (handle_it == t.handles.end()) return STATUS_INVALID_HANDLE;
  auto it = t.objects.find(handle_it->second.object);
  // A handle whose object has already been destroyed fails the same way as an unknown handle.
  if (it == t.objects.end() || it->second.refs <= 0) return STATUS_INVALID_HANDLE;
  // A null objectType accepts an object of any kind.
  if (objectType && objectType->kind != it->second.kind) return STATUS_OBJECT_TYPE_MISMATCH;
  it->second.refs++;
  *object = handle_it->second.object;
  if (handleInformation) {
    handleInformation->HandleAttributes = 0;
    handleInformation->GrantedAccess = handle_it->second.access;
  }
  return STATUS_SUCCESS;
}

// The reference is taken under the lock, and the handle is made after the lock is released,
// because CreateKernelHandle locks the same mutex.
NTSTATUS ObOpenObjectByPointer(PVOID object, ULONG handleAttributes, PVOID passedAccessState,
                               ACCESS_MASK desiredAccess, POBJECT_TYPE objectType,
                               KPROCESSOR_MODE accessMode, PHANDLE handle) {
  RequireBelowDispatch("ObOpenObjectByPointer");
  *handle = nullptr;
  if (auto failure = TakeInjectedFailure("ObOpenObjectByPointer")) return *failure;
  {
    ObjectTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(object);
    if (it == t.objects.end() || it->second.refs <= 0) return STATUS_INVALID_PARAMETER;
    if (objectType && objectType->kind != it->second.kind) return STATUS_OBJECT_TYPE_MISMATCH;
    it->second.refs++;
  }
  *handle = CreateKernelHandle(object, desiredAccess);
  return STATUS_SUCCESS;
}

// The handle is erased under the lock, and its reference is dropped afterwards, because
// ObfDereferenceObject locks the same mutex.
NTSTATUS ZwClose(HANDLE handle) {
  RequireBelowDispatch("ZwClose");
  void* object;
  {
    ObjectTables& t = Tables();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.handles.find(reinterpret_cast<uint64_t>(handle));
    if (it == t.handles.end()) return STATUS_INVALID_HANDLE;
    object = it->second.object;
    t.handles.erase(it);
  }
  ObfDereferenceObject(object);
  return STATUS_SUCCESS;
}

}  // extern "C"

namespace keelstone::wdk {
// For kernel handles resolved by other units (process queries).
void* ObjectOfHandle(HANDLE handle, ObjectKind kind) {
  // Takes no reference and does not check the reference count. It returns null for an unknown
  // handle or an object of another kind.
  ObjectTables& t = Tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.handles.find(reinterpret_cast<uint64_t>(handle));
  if (it == t.handles.end()) return nullptr;
  auto object = t.objects.find(it->second.object);
  if (object == t.objects.end() || object->second.kind != kind) return nullptr;
  return it->second.object;
}
}  // namespace keelstone::wdk
