// The filtering-platform stand-in: engine sessions, sublayers, management callouts, filters and
// run-time callout registrations, and the connect attempts that run a filter's callout.
#include <cstring>
#include <map>
#include <mutex>

#include "compat/wdk/kernel_internal.h"
#include "compat/wdk/wfp_sim.h"

extern "C" {
// These layer keys have C linkage for drivers to use; FamilyOfLayer maps them to families 4 and 6.
const GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
const GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
}

namespace keelstone::wdk {
namespace {

// Orders GUIDs by their raw bytes; the order is arbitrary but consistent, which is all the maps
// need.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A null pointer gives an empty string; otherwise the UTF-16 units up to the terminator are
// converted to UTF-8.
std::string Text(const WCHAR* text) {
  if (!text) return "";
  size_t n = 0;
  while (text[n]) ++n;
  return Utf16ToUtf8(reinterpret_cast<const char16_t*>(text), n);
}

// Callers turn the 0 for any other layer into STATUS_FWP_LAYER_NOT_FOUND.
int FamilyOfLayer(const GUID& layer) {
  if (SameGuid(layer, FWPM_LAYER_ALE_AUTH_CONNECT_V4)) return 4;
  if (SameGuid(layer, FWPM_LAYER_ALE_AUTH_CONNECT_V6)) return 6;
  return 0;
}

// A sublayer kept in g_sublayers under its key; filters must name an existing sublayer, and it
// cannot be deleted while any filter refers to it.
struct SubLayer {
  std::string name, description;
  uint16_t weight = 0;
};
// A management callout from FwpmCalloutAdd0, with the family of its layer and an id taken from
// g_next_callout.
struct ManagedCallout {
  std::string name, description;
  int family = 0;
  uint32_t id = 0;
};
// callout is set only when the action has FWP_ACTION_FLAG_CALLOUT; at add time that callout exists
// and has the same family.
struct Filter {
  std::string name, description;
  int family = 0;
  GUID sublayer{};
  FWP_ACTION_TYPE action = 0;
  GUID callout{};
};
// A run-time callout from FwpsCalloutRegister2, stored by id and matched to filters and management
// callouts by key; while in_use counts classify calls in progress or held is set, unregistering
// fails with STATUS_DEVICE_BUSY.
struct Registration {
  GUID key{};
  FWPS_CALLOUT_CLASSIFY_FN2 classify = nullptr;
  LoadedDriver* driver = nullptr;
  int in_use = 0;
  bool held = false;
  int held_family = 0;  // the layer it was held for; its management object may be gone by release
};

// Guards every map and counter below; classify calls run with it released.
std::mutex g_mutex;
std::map<uintptr_t, bool> g_engines;
std::map<GUID, SubLayer, GuidLess> g_sublayers;
std::map<GUID, ManagedCallout, GuidLess> g_callouts;
std::map<uint64_t, Filter> g_filters;
std::map<uint32_t, Registration> g_registrations;
// g_next_callout serves both management callouts and registrations, so their ids never collide;
// ResetWfp clears the maps but not these counters, so ids keep rising across resets.
uintptr_t g_next_engine = 0x1000;
uint64_t g_next_filter = 70000;
uint32_t g_next_callout = 300;

// The caller must hold g_mutex.
bool EngineOpenLocked(HANDLE engine) { return g_engines.count(reinterpret_cast<uintptr_t>(engine)) != 0; }

}  // namespace

// The first filter in id order whose family matches and whose action runs a callout is chosen,
// which gives "unclassified" when there is none; a chosen filter whose callout no driver
// registered gives "block"; otherwise classify runs with the lock released.
ConnectOutcome Connect(const ConnectAttempt& attempt) {
  ConnectOutcome outcome;
  FWPS_CALLOUT_CLASSIFY_FN2 classify = nullptr;
  LoadedDriver* driver = nullptr;
  uint32_t callout_id = 0;
  uint64_t filter_id = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const Filter* chosen = nullptr;
    for (const auto& [id, filter] : g_filters) {
      if (filter.family == attempt.family && (filter.action & FWP_ACTION_FLAG_CALLOUT)) {
        chosen = &filter;
        filter_id = id;
        break;
      }
    }
    if (!chosen) {
      outcome.answer = "unclassified";
      return outcome;
    }
    for (auto& [id, registration] : g_registrations) {
      if (SameGuid(registration.key, chosen->callout)) {
        classify = registration.classify;
        driver = registration.driver;
        callout_id = id;
        // Taken under the lock, so the registration cannot be unregistered while classify runs
        // outside it.
        registration.in_use++;
        break;
      }
    }
    if (!classify) {
      outcome.answer = "block";
      return outcome;
    }
  }
  FWPS_INCOMING_VALUE0 values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_MAX];
  std::memset(values, 0, sizeof values);
  FWP_BYTE_ARRAY16 v6{};
  // The address is copied even for IPv4; for IPv6 the value points at this local copy, valid only
  // during the classify call.
  std::memcpy(v6.byteArray16, attempt.v6.data(), 16);
  if (attempt.family == 4) {
    values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS].value.type = FWP_UINT32;
    values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_ADDRESS].value.uint32 = attempt.v4;
  } else {
    values[FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_ADDRESS].value.type = FWP_BYTE_ARRAY16_TYPE;
    // With v6_array_missing the address value has its type set but a null array, so the driver
    // sees a missing address.
    values[FWPS_FIELD_ALE_AUTH_CONNECT_V6_IP_REMOTE_ADDRESS].value.byteArray16 =
        attempt.v6_array_missing ? nullptr : &v6;
  }
  // The port and protocol indexes are the same on both layers.
  values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT].value.type = FWP_UINT16;
  values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_REMOTE_PORT].value.uint16 = attempt.port;
  values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL].value.type = FWP_UINT8;
  values[FWPS_FIELD_ALE_AUTH_CONNECT_V4_IP_PROTOCOL].value.uint8 = attempt.protocol;
  FWPS_INCOMING_VALUES0 fixed{};
  fixed.layerId = static_cast<UINT16>(attempt.family == 4 ? FWPS_LAYER_ALE_AUTH_CONNECT_V4 : FWPS_LAYER_ALE_AUTH_CONNECT_V6);
  fixed.valueCount = FWPS_FIELD_ALE_AUTH_CONNECT_V4_MAX;
  fixed.incomingValue = values;
  FWPS_INCOMING_METADATA_VALUES0 meta{};
  // The process id is present only when the attempt has one, and the metadata flag says so.
  if (attempt.pid) {
    meta.currentMetadataValues |= FWPS_METADATA_FIELD_PROCESS_ID;
    meta.processId = *attempt.pid;
  }
  // The filter passed to classify carries the chosen filter's id and the registration's id.
  FWPS_FILTER2 filter{};
  filter.filterId = filter_id;
  filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
  filter.action.calloutId = callout_id;
  // The result starts as CONTINUE; write rights are granted only when the attempt asks for them.
  outcome.out.actionType = FWP_ACTION_CONTINUE;
  outcome.out.rights = attempt.write_right ? FWPS_RIGHT_ACTION_WRITE : 0;
  outcome.out.filterId = filter_id;
  {
    // The call runs inside a DriverCall scope at DISPATCH_LEVEL, and the old IRQL is restored
    // afterwards.
    DriverCall call(driver, "classify");
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    classify(&fixed, &meta, nullptr, nullptr, &filter, 0, &outcome.out);
    KeLowerIrql(old);
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Looked up again by id because the lock was released during classify.
    auto it = g_registrations.find(callout_id);
    if (it != g_registrations.end()) it->second.in_use--;
  }
  outcome.classified = true;
  // Anything but BLOCK, including the initial CONTINUE, counts as permit.
  outcome.answer = outcome.out.actionType == FWP_ACTION_BLOCK ? "block" : "permit";
  return outcome;
}

// Lines come in groups: sublayers, callouts, filters, registrations, each in its map's key order,
// with names and descriptions quoted.
std::vector<std::string> WfpObjects() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> lines;
  for (const auto& [key, s] : g_sublayers) {
    lines.push_back("sublayer weight=" + std::to_string(s.weight) + " \"" + s.name + "\" \"" + s.description + "\"");
  }
  for (const auto& [key, c] : g_callouts) {
    lines.push_back("callout v" + std::to_string(c.family) + " id=" + std::to_string(c.id) + " \"" + c.name +
                    "\" \"" + c.description + "\"");
  }
  for (const auto& [id, f] : g_filters) {
    lines.push_back("filter v" + std::to_string(f.family) + " id=" + std::to_string(id) + " \"" + f.name + "\" \"" +
                    f.description + "\"");
  }
  for (const auto& [id, r] : g_registrations) {
    lines.push_back("registered id=" + std::to_string(id) + (r.held ? " held" : ""));
  }
  return lines;
}

size_t WfpFilterCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_filters.size();
}

size_t WfpOpenEngines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_engines.size();
}

// Releasing clears held on every registration held for that family and reports whether any was
// held; holding marks only the first registration found for the family's first management callout,
// in key order, and returns false if none has a registration.
bool HoldCallout(int family, bool hold) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!hold) {
    bool released = false;
    for (auto& [id, registration] : g_registrations) {
      if (registration.held && registration.held_family == family) {
        registration.held = false;
        released = true;
      }
    }
    return released;
  }
  for (const auto& [key, managed] : g_callouts) {
    if (managed.family != family) continue;
    for (auto& [id, registration] : g_registrations) {
      if (SameGuid(registration.key, key)) {
        registration.held = true;
        registration.held_family = family;
        return true;
      }
    }
  }
  return false;
}

// Counts the registrations whose recorded driver is this one.
size_t WfpRegistrationsOf(const LoadedDriver* driver) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const auto& [id, registration] : g_registrations) n += registration.driver == driver ? 1 : 0;
  return n;
}

// Open engines and all objects are dropped; the id counters keep going.
void ResetWfp() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_engines.clear();
  g_sublayers.clear();
  g_callouts.clear();
  g_filters.clear();
  g_registrations.clear();
}

}  // namespace keelstone::wdk

using namespace keelstone::wdk;

extern "C" {

// The handle is nulled first, so every failure leaves it null; only a local engine with
// RPC_C_AUTHN_WINNT is accepted, and an injected failure is checked only after those parameters
// pass.
NTSTATUS FwpmEngineOpen0(const WCHAR* serverName, UINT32 authnService, void* authIdentity,
                         const FWPM_SESSION0* session, HANDLE* engineHandle) {
  RequireBelowDispatch("FwpmEngineOpen0");
  *engineHandle = nullptr;
  if (serverName || authnService != RPC_C_AUTHN_WINNT) return STATUS_FWP_INVALID_PARAMETER;
  if (auto failure = TakeInjectedFailure("FwpmEngineOpen0")) return *failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  uintptr_t id = g_next_engine++;
  g_engines[id] = true;
  *engineHandle = reinterpret_cast<HANDLE>(id);
  return STATUS_SUCCESS;
}

// Unlike the other calls, close has no IRQL check and no injected failure; an unknown or already
// closed handle gives STATUS_INVALID_HANDLE.
NTSTATUS FwpmEngineClose0(HANDLE engineHandle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_engines.erase(reinterpret_cast<uintptr_t>(engineHandle)) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

// An injected failure comes before the lock and the engine check; a key already added gives
// STATUS_FWP_ALREADY_EXISTS.
NTSTATUS FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, void* sd) {
  RequireBelowDispatch("FwpmSubLayerAdd0");
  if (auto failure = TakeInjectedFailure("FwpmSubLayerAdd0")) return *failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!EngineOpenLocked(engineHandle)) return STATUS_INVALID_HANDLE;
  if (g_sublayers.count(subLayer->subLayerKey)) return STATUS_FWP_ALREADY_EXISTS;
  g_sublayers[subLayer->subLayerKey] = {Text(subLayer->displayData.name), Text(subLayer->displayData.description),
                                        subLayer->weight};
  return STATUS_SUCCESS;
}

// Deleting fails with STATUS_FWP_IN_USE while any filter names this sublayer.
NTSTATUS FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  RequireBelowDispatch("FwpmSubLayerDeleteByKey0");
  if (auto failure = TakeInjectedFailure("FwpmSubLayerDeleteByKey0")) return *failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!EngineOpenLocked(engineHandle)) return STATUS_INVALID_HANDLE;
  if (!g_sublayers.count(*key)) return STATUS_FWP_SUBLAYER_NOT_FOUND;
  for (const auto& [id, filter] : g_filters) {
    if (SameGuid(filter.sublayer, *key)) return STATUS_FWP_IN_USE;
  }
  g_sublayers.erase(*key);
  return STATUS_SUCCESS;
}

// A duplicate key is rejected before the layer is checked; the id is written only when id is not
// null.
NTSTATUS FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, void* sd, UINT32* id) {
  RequireBelowDispatch("FwpmCalloutAdd0");
  if (auto failure = TakeInjectedFailure("FwpmCalloutAdd0")) return *failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!EngineOpenLocked(engineHandle)) return STATUS_INVALID_HANDLE;
  if (g_callouts.count(callout->calloutKey)) return STATUS_FWP_ALREADY_EXISTS;
  int family = FamilyOfLayer(callout->applicableLayer);
  if (!family) return STATUS_FWP_LAYER_NOT_FOUND;
  uint32_t assigned = g_next_callout++;
  g_callouts[callout->calloutKey] = {Text(callout->displayData.name), Text(callout->displayData.description), family,
                                     assigned};
  if (id) *id = assigned;
  return STATUS_SUCCESS;
}

// Only filters with a callout action that name this key keep it in use; run-time registrations do
// not.
NTSTATUS FwpmCalloutDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  RequireBelowDispatch("FwpmCalloutDeleteByKey0");
  if (auto failure = TakeInjectedFailure("FwpmCalloutDeleteByKey0")) return *failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!EngineOpenLocked(engineHandle)) return STATUS_INVALID_HANDLE;
  if (!g_callouts.count(*key)) return STATUS_FWP_CALLOUT_NOT_FOUND;
  for (const auto& [id, filter] : g_filters) {
    if ((filter.action & FWP_ACTION_FLAG_CALLOUT) && SameGuid(filter.callout, *key)) return STATUS_FWP_IN_USE;
  }
  g_callouts.erase(*key);
  return STATUS_SUCCESS;
}

// Checks run in order: engine, layer, sublayer, then for callout actions that the callout exists
// and has the filter's family, else STATUS_FWP_INVALID_PARAMETER.
NTSTATUS FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, void* sd, UINT64* id) {
  RequireBelowDispatch("FwpmFilterAdd0");
  if (auto failure = TakeInjectedFailure("FwpmFilterAdd0")) return *failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!EngineOpenLocked(engineHandle)) return STATUS_INVALID_HANDLE;
  int family = FamilyOfLayer(filter->layerKey);
  if (!family) return STATUS_FWP_LAYER_NOT_FOUND;
  if (!g_sublayers.count(filter->subLayerKey)) return STATUS_FWP_SUBLAYER_NOT_FOUND;
  if (filter->action.type & FWP_ACTION_FLAG_CALLOUT) {
    auto it = g_callouts.find(filter->action.calloutKey);
    if (it == g_callouts.end()) return STATUS_FWP_CALLOUT_NOT_FOUND;
    if (it->second.family != family) return STATUS_FWP_INVALID_PARAMETER;
  }
  Filter added;
  added.name = Text(filter->displayData.name);
  added.description = Text(filter->displayData.description);
  added.family = family;
  added.sublayer = filter->subLayerKey;
  added.action = filter->action.type;
  if (filter->action.type & FWP_ACTION_FLAG_CALLOUT) added.callout = filter->action.calloutKey;
  uint64_t assigned = g_next_filter++;
  g_filters[assigned] = added;
  if (id) *id = assigned;
  return STATUS_SUCCESS;
}

// An id not in the table gives STATUS_FWP_FILTER_NOT_FOUND.
NTSTATUS FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  RequireBelowDispatch("FwpmFilterDeleteById0");
  if (auto failure = TakeInjectedFailure("FwpmFilterDeleteById0")) return *failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!EngineOpenLocked(engineHandle)) return STATUS_INVALID_HANDLE;
  return g_filters.erase(id) ? STATUS_SUCCESS : STATUS_FWP_FILTER_NOT_FOUND;
}

// Both classify and notify functions are required, but only classify is stored; the key must not
// already be registered, no management callout is needed, and the owner is the driver of the
// current call context.
NTSTATUS FwpsCalloutRegister2(void* deviceObject, const FWPS_CALLOUT2* callout, UINT32* calloutId) {
  RequireBelowDispatch("FwpsCalloutRegister2");
  if (auto failure = TakeInjectedFailure("FwpsCalloutRegister2")) return *failure;
  if (!deviceObject || !callout || !callout->classifyFn || !callout->notifyFn) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& [id, registration] : g_registrations) {
    if (SameGuid(registration.key, callout->calloutKey)) return STATUS_FWP_ALREADY_EXISTS;
  }
  uint32_t assigned = g_next_callout++;
  Registration registration;
  registration.key = callout->calloutKey;
  registration.classify = callout->classifyFn;
  registration.driver = CurrentContext().driver;
  g_registrations[assigned] = registration;
  if (calloutId) *calloutId = assigned;
  return STATUS_SUCCESS;
}

// A busy registration stays in place, so the call can be repeated once it is no longer in use or
// held.
NTSTATUS FwpsCalloutUnregisterById0(const UINT32 calloutId) {
  RequireBelowDispatch("FwpsCalloutUnregisterById0");
  if (auto failure = TakeInjectedFailure("FwpsCalloutUnregisterById0")) return *failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_registrations.find(calloutId);
  if (it == g_registrations.end()) return STATUS_FWP_CALLOUT_NOT_FOUND;
  if (it->second.in_use > 0 || it->second.held) return STATUS_DEVICE_BUSY;
  g_registrations.erase(it);
  return STATUS_SUCCESS;
}

}  // extern "C"
