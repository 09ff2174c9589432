// The Filter Manager stand-in's operation simulator: a process's create or set-information
// request built as callback data, sent through the pre-operations of the instances on its
// volume, done on the machine's files unless a filter completed it, and followed by the
// post-operations; with the name queries, tunneled names and safe completion the filters call
// meanwhile, and the volume device name queries.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "compat/wdk/filter_manager_state.h"

namespace keelstone::wdk {
namespace {

// Folds only the ASCII letters A to Z, so volume names and paths compare case-insensitively for
// plain ASCII and exactly for every other character.
std::u16string Lower(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

bool StartsWithFolded(const std::u16string& text, const std::u16string& prefix) {
  return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

// The state of one simulated request; the callback data comes first, so the filters' pointer
// to it is the state's.
struct OperationState {
  FLT_CALLBACK_DATA data{};
  FLT_IO_PARAMETER_BLOCK iopb{};
  IO_SECURITY_CONTEXT security{};
  FILE_OBJECT file{};
  std::vector<uint8_t> buffer;
  // Borrowed from the caller of RunFileOperation and valid only while that call runs.
  const FileOperation* operation = nullptr;
  VolumeSpec volume;
  std::u16string normalized;  // the target's normalized name
  // The result of Normalize, kept rather than returned. A path whose parent folder is missing
  // still reaches the filters; only their name queries and the file work see this status.
  NTSTATUS name_status = STATUS_SUCCESS;
  PEPROCESS process = nullptr;
};

// Lets FltGetDestinationFileNameInformation, which gets no callback data, find the request being
// sent on this thread. RunFileOperation saves and restores it, so a request started from inside a
// callback does not lose the outer one.
thread_local OperationState* t_current = nullptr;

std::mutex g_live_mutex;
// The callback data of requests now being sent. StateOf casts a pointer only after finding it
// here.
std::set<FLT_CALLBACK_DATA*> g_live;

// Gives nullptr and reports a violation for callback data that was never sent or whose request has
// already ended.
OperationState* StateOf(PFLT_CALLBACK_DATA data) {
  std::lock_guard<std::mutex> lock(g_live_mutex);
  if (!g_live.count(data)) {
    ReportViolation("Filter Manager routine called with callback data that is not in flight");
    return nullptr;
  }
  return reinterpret_cast<OperationState*>(data);
}

// Normalizes a path as a process gives it ("\??\C:\x", "\DosDevices\C:\x", "\??\Volume{...}\x",
// "\Device\HarddiskVolume2\x") into "<volume's NT name>\x"; the parent folder must exist.
NTSTATUS Normalize(const std::u16string& path, VolumeSpec* volume, std::u16string* normalized) {
  for (const VolumeSpec& v : Volumes()) {
    std::vector<std::u16string> prefixes = {v.nt_name};
    if (!v.dos_name.empty()) {
      prefixes.push_back(u"\\??\\" + v.dos_name);
      prefixes.push_back(u"\\DosDevices\\" + v.dos_name);
    }
    if (!v.guid_path.empty()) prefixes.push_back(v.guid_path);
    for (const auto& prefix : prefixes) {
      if (!StartsWithFolded(path, prefix)) continue;
      std::u16string rest = path.substr(prefix.size());
      // The prefix must end at a component boundary, so "\Device\HarddiskVolume2" does not match
      // "\Device\HarddiskVolume23\x".
      if (!rest.empty() && rest[0] != u'\\') continue;
      // A bare volume name stands for its root folder.
      if (rest.empty()) rest = u"\\";
      *volume = v;
      *normalized = v.nt_name + rest;
      // The volume and name are set before the parent check. A caller therefore learns the volume
      // even when the result is STATUS_OBJECT_PATH_NOT_FOUND. When last is 0, the parent is the
      // volume root, and that is not checked.
      size_t last = rest.rfind(u'\\');
      if (last > 0 && NativePathOf(v.nt_name + rest.substr(0, last)).empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
      return STATUS_SUCCESS;
    }
  }
  // No volume matched, and *volume is left as the caller gave it.
  return STATUS_OBJECT_PATH_NOT_FOUND;
}

std::u16string ParentOf(const std::u16string& name) {
  size_t last = name.rfind(u'\\');
  // A name without a backslash is its own parent.
  return last == std::u16string::npos ? name : name.substr(0, last);
}

std::u16string WithoutStream(const std::u16string& name) {
  size_t last = name.rfind(u'\\');
  // Looks for the colon only from the last backslash onward. For example, "...\dir\f.txt:s"
  // becomes "...\dir\f.txt", and colons in earlier components are left alone.
  size_t colon = name.find(u':', last == std::u16string::npos ? 0 : last);
  return colon == std::u16string::npos ? name : name.substr(0, colon);
}

// The Linux path of a normalized name whose parent exists; the last component need not.
std::string NativeOf(const std::u16string& normalized) {
  // An existing name maps directly. Otherwise the UTF-8 leaf is joined to the parent's Linux path,
  // and an empty result means the parent is missing.
  std::string existing = NativePathOf(normalized);
  if (!existing.empty()) return existing;
  size_t last = normalized.rfind(u'\\');
  std::string parent = NativePathOf(normalized.substr(0, last));
  if (parent.empty()) return {};
  std::u16string leaf = normalized.substr(last + 1);
  return parent + "/" + Utf16ToUtf8(leaf.data(), leaf.size());
}

// The destination of a rename or link as the buffer names it: a whole path, or a name in the
// source's folder.
NTSTATUS Destination(const OperationState& state, const std::u16string& text, std::u16string* normalized) {
  // A whole path is normalized against every volume, so it may land on another volume.
  // DoSetInformation checks the device; FltGetDestinationFileNameInformation does not.
  if (!text.empty() && text[0] == u'\\') {
    VolumeSpec volume;
    return Normalize(text, &volume, normalized);
  }
  // A bare name must be a single component, and it is joined to the source's folder.
  if (text.empty() || text.find(u'\\') != std::u16string::npos) return STATUS_OBJECT_NAME_INVALID;
  *normalized = ParentOf(state.normalized) + u"\\" + text;
  return STATUS_SUCCESS;
}

NTSTATUS StatusOfErrno(int error) {
  switch (error) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOTDIR: return STATUS_NOT_A_DIRECTORY;
    // Any other errno, for example ENOTEMPTY from rmdir, becomes STATUS_UNSUCCESSFUL.
    default: return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS DoCreate(const OperationState& state) {
  const FileOperation& op = *state.operation;
  // A create of a named stream acts on the file that holds it.
  std::string native = NativeOf(WithoutStream(state.normalized));
  if (native.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  struct stat st;
  bool exists = stat(native.c_str(), &st) == 0;
  int flags = O_CLOEXEC;
  switch (op.disposition) {
    case FILE_OPEN:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      break;
    case FILE_CREATE:
      if (exists) return STATUS_OBJECT_NAME_COLLISION;
      flags |= O_CREAT | O_EXCL;
      break;
    case FILE_OPEN_IF: flags |= O_CREAT; break;
    case FILE_OVERWRITE:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      flags |= O_TRUNC;
      break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF: flags |= O_CREAT | O_TRUNC; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  // Folders are never opened. They succeed unless the disposition would truncate them.
  if (exists && S_ISDIR(st.st_mode)) return (flags & O_TRUNC) ? STATUS_FILE_IS_A_DIRECTORY : STATUS_SUCCESS;
  // Write access is asked only when the create may make or truncate the file. The 0644 mode
  // applies only to a new file.
  int fd = open(native.c_str(), flags | ((flags & (O_CREAT | O_TRUNC)) ? O_WRONLY : O_RDONLY), 0644);
  if (fd < 0) return StatusOfErrno(errno);
  close(fd);
  // No handle outlives the request, so delete-on-close deletes at once.
  if (op.options & FILE_DELETE_ON_CLOSE) unlink(native.c_str());
  return STATUS_SUCCESS;
}

NTSTATUS DoSetInformation(const OperationState& state) {
  const FileOperation& op = *state.operation;
  // The source must already exist. The class is read from the iopb, so an overridden info_class
  // decides the branch.
  std::string native = NativePathOf(WithoutStream(state.normalized));
  if (native.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  switch (state.iopb.Parameters.SetFileInformation.FileInformationClass) {
    case FileRenameInformation:
    case FileRenameInformationEx:
    case FileLinkInformation:
    case FileLinkInformationEx: {
      // The buffer is laid out as the replace flag in byte 0, the name's byte length as a ULONG at
      // offset 16, and the name from offset 20.
      if (state.buffer.size() < 20) return STATUS_INVALID_PARAMETER;
      ULONG bytes = 0;
      std::memcpy(&bytes, state.buffer.data() + 16, 4);
      if (bytes > state.buffer.size() - 20) return STATUS_INVALID_PARAMETER;
      // An odd byte count drops its last byte. For example, 11 bytes give 5 characters.
      std::u16string text(bytes / 2, u'\0');
      std::memcpy(text.data(), state.buffer.data() + 20, text.size() * 2);
      std::u16string target;
      NTSTATUS status = Destination(state, text, &target);
      if (!NT_SUCCESS(status)) return status;
      // Names move within their volume only.
      if (Lower(target.substr(0, state.volume.nt_name.size() + 1)) != Lower(state.volume.nt_name + u"\\")) {
        return STATUS_NOT_SAME_DEVICE;
      }
      std::string to = NativeOf(target);
      if (to.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
      bool replace = state.buffer[0] != 0;
      struct stat st;
      if (!replace && stat(to.c_str(), &st) == 0) return STATUS_OBJECT_NAME_COLLISION;
      // The operation's kind, not the information class, chooses between link and rename.
      bool link_class = op.kind == FileOperation::Kind::kLink;
      if (link_class) {
        // link() refuses an existing target, so a replacing link removes the target first.
        if (replace) unlink(to.c_str());
        if (link(native.c_str(), to.c_str()) != 0) return StatusOfErrno(errno);
      } else if (rename(native.c_str(), to.c_str()) != 0) {
        return StatusOfErrno(errno);
      }
      return STATUS_SUCCESS;
    }
    case FileDispositionInformation:
    case FileDispositionInformationEx: {
      // A zero or missing flag byte clears the delete request, which leaves nothing to do on the
      // files.
      if (state.buffer.empty() || state.buffer[0] == 0) return STATUS_SUCCESS;
      struct stat st;
      if (stat(native.c_str(), &st) != 0) return StatusOfErrno(errno);
      // A folder is removed with rmdir, so a non-empty folder fails with the errno mapping.
      int rc = S_ISDIR(st.st_mode) ? rmdir(native.c_str()) : unlink(native.c_str());
      return rc == 0 ? STATUS_SUCCESS : StatusOfErrno(errno);
    }
    case FileEndOfFileInformation: {
      LONGLONG size = 0;
      // The new size is the buffer's first 8 bytes. A shorter buffer truncates the file to 0.
      if (state.buffer.size() >= 8) std::memcpy(&size, state.buffer.data(), 8);
      return truncate(native.c_str(), size) == 0 ? STATUS_SUCCESS : StatusOfErrno(errno);
    }
    default:
      // Other classes succeed and change nothing.
      return STATUS_SUCCESS;
  }
}

// Builds the layout that DoSetInformation parses. For example, "b.txt" gives 30 bytes, with 10
// stored at offset 16.
std::vector<uint8_t> NameBuffer(const std::u16string& to, bool replace) {
  std::vector<uint8_t> buffer(20 + to.size() * 2, 0);
  buffer[0] = replace ? 1 : 0;
  ULONG bytes = static_cast<ULONG>(to.size() * 2);
  std::memcpy(buffer.data() + 16, &bytes, 4);
  std::memcpy(buffer.data() + 20, to.data(), bytes);
  return buffer;
}

// One pre-operation registration of one instance. `context` receives the completion context from
// the pre-operation and hands it to the post-operation.
struct Callee {
  _FLT_FILTER* filter;
  _FLT_INSTANCE* instance;
  const FLT_OPERATION_REGISTRATION* registration;
  PVOID context = nullptr;
};

FLT_RELATED_OBJECTS ObjectsOf(const Callee& callee, OperationState& state) {
  FLT_RELATED_OBJECTS objects{};
  objects.Size = sizeof objects;
  objects.Filter = callee.filter;
  objects.Volume = callee.instance->volume;
  objects.Instance = callee.instance;
  // Every callee of a request shares the request's one file object.
  objects.FileObject = &state.file;
  return objects;
}

void CallPostOperation(Callee& callee, OperationState& state) {
  const FileOperation& op = *state.operation;
  FLT_RELATED_OBJECTS objects = ObjectsOf(callee, state);
  DriverCall call(callee.filter->driver, "post-operation", state.process);
  KIRQL old = PASSIVE_LEVEL;
  // With `unsafe`, the post-operation runs at DISPATCH_LEVEL, so FltDoCompletionProcessingWhenSafe
  // refuses to complete it.
  if (op.unsafe) KeRaiseIrql(DISPATCH_LEVEL, &old);
  callee.registration->PostOperation(&state.data, &objects, callee.context,
                                     op.draining ? FLTFL_POST_OPERATION_DRAINING : 0);
  if (op.unsafe) KeLowerIrql(old);
}

}  // namespace

NTSTATUS RunFileOperation(const FileOperation& op) {
  // Kept on the heap so that the callback data's address stays fixed while filters hold it.
  auto state = std::make_unique<OperationState>();
  state->operation = &op;
  state->name_status = Normalize(op.path, &state->volume, &state->normalized);
  // A path on no volume of the machine never reaches a filter.
  if (state->volume.nt_name.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  // A pid of 0 sends the request with no process, so FltGetRequestorProcessId gives 0.
  state->process = op.pid == 0 ? nullptr : ProcessForCall(op.pid);
  FLT_CALLBACK_DATA& data = state->data;
  FLT_IO_PARAMETER_BLOCK& iopb = state->iopb;
  data.Iopb = &iopb;
  data.RequestorMode = op.kernel ? KernelMode : UserMode;
  iopb.IrpFlags = op.paging ? IRP_PAGING_IO : 0;
  iopb.TargetFileObject = &state->file;
  state->file.Type = 5;
  state->file.Size = sizeof(FILE_OBJECT);
  if (op.kind == FileOperation::Kind::kOpen) {
    iopb.MajorFunction = IRP_MJ_CREATE;
    state->security.DesiredAccess = op.access;
    iopb.Parameters.Create.SecurityContext = op.no_security ? nullptr : &state->security;
    // The disposition goes in the high byte and the options in the low 24 bits. For example,
    // FILE_OPEN_IF (3) with options 0x40 gives 0x03000040.
    iopb.Parameters.Create.Options = ((op.disposition & 0xFF) << 24) | (op.options & 0x00FFFFFF);
  } else {
    iopb.MajorFunction = IRP_MJ_SET_INFORMATION;
    // A plain kSetInfo sends end-of-file information with an 8-byte zero buffer, which truncates
    // the file to 0.
    ULONG info_class = FileEndOfFileInformation;
    switch (op.kind) {
      case FileOperation::Kind::kRename:
        info_class = FileRenameInformation;
        state->buffer = NameBuffer(op.to, false);
        break;
      case FileOperation::Kind::kLink:
        info_class = FileLinkInformation;
        state->buffer = NameBuffer(op.to, false);
        break;
      case FileOperation::Kind::kDelete:
        info_class = FileDispositionInformation;
        // The delete flag is set, so DoSetInformation removes the file.
        state->buffer = {1};
        break;
      default:
        state->buffer.assign(8, 0);
        break;
    }
    // The overrides are applied after the defaults, so a class can be sent with another kind's
    // buffer.
    if (op.info_class) info_class = *op.info_class;
    if (op.info_buffer) state->buffer = *op.info_buffer;
    iopb.Parameters.SetFileInformation.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(info_class);
    iopb.Parameters.SetFileInformation.Length = static_cast<ULONG>(state->buffer.size());
    iopb.Parameters.SetFileInformation.InfoBuffer = state->buffer.empty() ? nullptr : state->buffer.data();
  }
  // The filters whose instances sit on the volume, in registration order.
  std::vector<Callee> callees;
  {
    // `active` is raised while the lock is held, once per registration, before any callback runs.
    // It is lowered and `changed` is notified at the end, and waiters on `changed` see it fall
    // back.
    std::lock_guard<std::mutex> lock(Fm().mutex);
    for (_FLT_FILTER* f : Fm().filters) {
      if (!f->started || f->unregistering) continue;
      for (_FLT_INSTANCE* i : f->instances) {
        if (Lower(i->volume->spec.nt_name) != Lower(state->volume.nt_name)) continue;
        for (const FLT_OPERATION_REGISTRATION& r : f->operations) {
          // A filter with two registrations for this major function gets two callees for each
          // instance.
          if (r.MajorFunction == iopb.MajorFunction && r.PreOperation) {
            f->active++;
            callees.push_back({f, i, &r});
          }
        }
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    // Registered before the first callback, so that StateOf accepts this data inside every
    // callback.
    g_live.insert(&data);
  }
  OperationState* saved = t_current;
  t_current = state.get();
  NTSTATUS status = STATUS_SUCCESS;
  bool completed = false;
  std::vector<Callee*> posts;
  // Pre-operations run in collection order. The first FLT_PREOP_COMPLETE skips the rest and the
  // file work.
  for (Callee& callee : callees) {
    if (completed) break;
    iopb.TargetInstance = callee.instance;
    FLT_RELATED_OBJECTS objects = ObjectsOf(callee, *state);
    FLT_PREOP_CALLBACK_STATUS pre;
    {
      DriverCall call(callee.filter->driver, "pre-operation", state->process);
      pre = callee.registration->PreOperation(&data, &objects, &callee.context);
    }
    if (pre == FLT_PREOP_COMPLETE) {
      completed = true;
      // The completing filter's IoStatus becomes the request's status.
      status = data.IoStatus.Status;
      if (status == STATUS_PENDING) ReportViolation("a pre-operation completed a request with STATUS_PENDING");
    } else if (pre == FLT_PREOP_SUCCESS_WITH_CALLBACK && callee.registration->PostOperation) {
      posts.push_back(&callee);
      continue;
    } else if (pre != FLT_PREOP_SUCCESS_NO_CALLBACK && pre != FLT_PREOP_SUCCESS_WITH_CALLBACK) {
      ReportViolation("a pre-operation returned a status the stand-in does not take");
    }
    // Reached for completing, no-callback and unaccepted returns, and for a with-callback return
    // whose filter has no post-operation.
    if (callee.context) ReportViolation("a pre-operation set a completion context without asking for its post-operation");
  }
  if (!completed) {
    data.IoStatus.Information = 0;
    // Runs only when no filter completed the request, and it starts with no information bytes.
    status = op.kind == FileOperation::Kind::kOpen ? DoCreate(*state) : DoSetInformation(*state);
  }
  data.IoStatus.Status = status;
  // Post-operations run in reverse order. Those asked for before a completing filter still run,
  // and they see its status.
  for (auto it = posts.rbegin(); it != posts.rend(); ++it) CallPostOperation(**it, *state);
  t_current = saved;
  {
    std::lock_guard<std::mutex> lock(g_live_mutex);
    // From here on, StateOf rejects this data.
    g_live.erase(&data);
  }
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    // Lowered once for each callee, matching the raises made while collecting.
    for (Callee& callee : callees) callee.filter->active--;
    Fm().changed.notify_all();
  }
  return status;
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

namespace {

// A name's answer from the "system": pool charged to the calling driver, freed with ExFreePool.
NTSTATUS AnswerName(const std::u16string& text, PUNICODE_STRING out) {
  // The allocation adds room for a terminating NUL that Length leaves out. For example, "C:" gives
  // Length 4 and MaximumLength 6.
  size_t bytes = text.size() * 2;
  auto* buffer = static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_PAGED, bytes + 2, 0x6D4E6F49 /* 'mNoI' */));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, text.data(), bytes);
  buffer[text.size()] = 0;
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(bytes);
  out->MaximumLength = static_cast<USHORT>(bytes + 2);
  return STATUS_SUCCESS;
}

NTSTATUS VolumeNameQuery(PVOID device, PUNICODE_STRING out, bool dos) {
  RequireBelowDispatch(dos ? "IoVolumeDeviceToDosName" : "IoVolumeDeviceToGuidPath");
  // The output is cleared first, so each failure leaves an empty string.
  out->Buffer = nullptr;
  out->Length = out->MaximumLength = 0;
  const char* point = dos ? "IoVolumeDeviceToDosName" : "IoVolumeDeviceToGuidPath";
  // An injected failure of the routine's own point wins. Its ":empty" point instead answers
  // success with an empty name.
  if (auto failure = TakeInjectedFailure(point)) return *failure;
  if (TakeInjectedFailure(std::string(point) + ":empty")) return AnswerName(u"", out);
  std::u16string nt_name;
  {
    std::lock_guard<std::mutex> lock(Fm().mutex);
    auto it = Fm().disk_devices.find(static_cast<PDEVICE_OBJECT>(device));
    // Only devices recorded in disk_devices are known; any other device is an invalid parameter.
    if (it == Fm().disk_devices.end()) return STATUS_INVALID_PARAMETER;
    nt_name = it->second;
  }
  for (const VolumeSpec& v : Volumes()) {
    if (Lower(v.nt_name) != Lower(nt_name)) continue;
    const std::u16string& text = dos ? v.dos_name : v.guid_path;
    // A volume without the asked form, or one that has left the table, answers STATUS_NOT_FOUND.
    if (text.empty()) return STATUS_NOT_FOUND;
    return AnswerName(text, out);
  }
  return STATUS_NOT_FOUND;
}

}  // namespace

extern "C" {

NTSTATUS IoVolumeDeviceToDosName(PVOID volumeDeviceObject, PUNICODE_STRING dosName) {
  return VolumeNameQuery(volumeDeviceObject, dosName, true);
}

NTSTATUS IoVolumeDeviceToGuidPath(PVOID volumeDeviceObject, PUNICODE_STRING guidPath) {
  return VolumeNameQuery(volumeDeviceObject, guidPath, false);
}

PEPROCESS FltGetRequestorProcess(PFLT_CALLBACK_DATA callbackData) {
  OperationState* state = StateOf(callbackData);
  // Gives nullptr both for data not in flight and for a request sent with pid 0.
  return state ? state->process : nullptr;
}

ULONG FltGetRequestorProcessId(PFLT_CALLBACK_DATA callbackData) {
  OperationState* state = StateOf(callbackData);
  if (!state || !state->process) return 0;
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(state->process)));
}

NTSTATUS FltGetFileNameInformation(PFLT_CALLBACK_DATA callbackData, FLT_FILE_NAME_OPTIONS nameOptions,
                                   PFLT_FILE_NAME_INFORMATION* fileNameInformation) {
  RequireAtMost(APC_LEVEL, "FltGetFileNameInformation");
  *fileNameInformation = nullptr;
  OperationState* state = StateOf(callbackData);
  if (!state) return STATUS_INVALID_PARAMETER;
  // An injected failure is checked first. Then comes Normalize's status, so a missing parent
  // folder fails the query.
  if (state->operation->name_failure) return *state->operation->name_failure;
  if (!NT_SUCCESS(state->name_status)) return state->name_status;
  *fileNameInformation = NewNameInformation(state->normalized, nameOptions);
  return STATUS_SUCCESS;
}

NTSTATUS FltGetDestinationFileNameInformation(PFLT_INSTANCE instance, PFILE_OBJECT fileObject, HANDLE rootDirectory,
                                              PWSTR fileName, ULONG fileNameLength, FLT_FILE_NAME_OPTIONS nameOptions,
                                              PFLT_FILE_NAME_INFORMATION* retFileNameInformation) {
  (void)instance;
  (void)fileObject;
  (void)rootDirectory;
  RequireAtMost(APC_LEVEL, "FltGetDestinationFileNameInformation");
  *retFileNameInformation = nullptr;
  // Without callback data, the request is the one this thread is sending. The instance, file
  // object and root directory are not used.
  OperationState* state = t_current;
  if (!state) {
    ReportViolation("FltGetDestinationFileNameInformation outside a set-information request");
    return STATUS_INVALID_PARAMETER;
  }
  if (state->operation->dest_failure) return *state->operation->dest_failure;
  // A null name or an odd byte length cannot be UTF-16.
  if (!fileName || (fileNameLength & 1)) return STATUS_OBJECT_NAME_INVALID;
  std::u16string text(fileNameLength / 2, u'\0');
  std::memcpy(text.data(), fileName, text.size() * 2);
  std::u16string normalized;
  // The answer comes before DoSetInformation's same-volume check, so it may name another volume.
  NTSTATUS status = Destination(*state, text, &normalized);
  if (!NT_SUCCESS(status)) return status;
  *retFileNameInformation = NewNameInformation(normalized, nameOptions);
  return STATUS_SUCCESS;
}

NTSTATUS FltGetTunneledName(PFLT_CALLBACK_DATA callbackData, PFLT_FILE_NAME_INFORMATION fileNameInformation,
                            PFLT_FILE_NAME_INFORMATION* retTunneledFileNameInformation) {
  RequireAtMost(APC_LEVEL, "FltGetTunneledName");
  *retTunneledFileNameInformation = nullptr;
  OperationState* state = StateOf(callbackData);
  if (!state || !fileNameInformation) return STATUS_INVALID_PARAMETER;
  // With no tunneled name, the call succeeds and leaves the output null.
  if (state->operation->tunnel.empty()) return STATUS_SUCCESS;
  std::u16string name(reinterpret_cast<const char16_t*>(fileNameInformation->Name.Buffer),
                      fileNameInformation->Name.Length / 2);
  *retTunneledFileNameInformation =
      NewNameInformation(ParentOf(name) + u"\\" + state->operation->tunnel, FLT_FILE_NAME_NORMALIZED);
  return STATUS_SUCCESS;
}

BOOLEAN FltDoCompletionProcessingWhenSafe(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS fltObjects,
                                          PVOID completionContext, FLT_POST_OPERATION_FLAGS flags,
                                          PFLT_POST_OPERATION_CALLBACK safePostCallback,
                                          PFLT_POSTOP_CALLBACK_STATUS retPostOperationStatus) {
  // At DISPATCH_LEVEL the request cannot be handed to a safe thread here; below, the callback
  // runs at once.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return FALSE;
  // Below DISPATCH_LEVEL the safe callback runs at once on the calling thread, and its status is
  // handed back only if asked for.
  FLT_POSTOP_CALLBACK_STATUS status = safePostCallback(data, fltObjects, completionContext, flags);
  if (retPostOperationStatus) *retPostOperationStatus = status;
  return TRUE;
}

}  // extern "C"
