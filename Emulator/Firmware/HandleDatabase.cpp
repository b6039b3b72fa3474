// The handle and protocol database: installation (single and multiple, all or nothing),
// removal, lookup, protocol notifications and handle searches.
#include <algorithm>

#include "Firmware/AddressText.h"
#include "Firmware/CoreInternal.h"

namespace vemu {

// The handle goes into both the map and handleOrder, which keeps creation order for an AllHandles
// search. It starts without protocols and stays until Uninstall removes its last one.
void* DxeCore::Impl::CreateHandle() {
  void* handle = NewToken("HNDL");
  if (handle == nullptr) return nullptr;
  handles.emplace(handle, Handle{});
  handleOrder.push_back(handle);
  return handle;
}

DxeCore::Impl::Handle* DxeCore::Impl::FindHandle(void* handle) {
  auto it = handles.find(handle);
  return it == handles.end() ? nullptr : &it->second;
}

namespace {
// Compares the GUID alone, because a handle holds at most one interface per GUID; Install refuses
// a second one.
bool Has(const CoreState::Handle& h, const GuidKey& guid) {
  return std::any_of(h.protocols.begin(), h.protocols.end(), [&](const auto& p) { return p.guid == guid; });
}
}  // namespace

// The pair is stored before the event is signalled, so the notification can fetch it with
// LocateProtocol. Several installs may lead to a single notification, so a consumer should fetch
// until EFI_NOT_FOUND. Callers hold a TplGuard, which keeps callbacks from changing registrations
// during this walk.
void DxeCore::Impl::NotifyInstalled(const GuidKey& guid, void* handle, void* interface) {
  for (auto& [key, registration] : registrations) {
    if (registration.guid != guid) continue;
    registration.pending.emplace_back(handle, interface);
    SignalOne(registration.event);
  }
}

// A null *handle asks for a new handle. The interface is recorded twice, on its handle and in
// byProtocol, and the two records must agree. The interface pointer itself may be null.
EFI_STATUS DxeCore::Impl::Install(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  GuidKey key(guid);
  TplGuard lock(*this);
  void* target = *handle;
  if (target != nullptr) {
    Handle* h = FindHandle(target);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    if (Has(*h, key)) return EFI_INVALID_PARAMETER;
  } else {
    target = CreateHandle();
    if (target == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  // Interned before the protocol is recorded, so a shortage is reported here; ProtocolsPerHandle
  // later uses Intern's result without testing it.
  if (Intern(guid) == nullptr) return EFI_OUT_OF_RESOURCES;
  handles.at(target).protocols.push_back(Interface{key, interface});
  byProtocol[key].emplace_back(target, interface);
  *handle = target;
  Log("InstallProtocolInterface: " + GuidName(guid) + " " + AddressText(interface));
  NotifyInstalled(key, target, interface);
  return EFI_SUCCESS;
}

// Both GUID and interface must match; the right GUID with another pointer gives EFI_NOT_FOUND and
// changes nothing.
EFI_STATUS DxeCore::Impl::Uninstall(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  GuidKey key(guid);
  auto it = std::find_if(h->protocols.begin(), h->protocols.end(),
                         [&](const auto& p) { return p.guid == key && p.interface == interface; });
  if (it == h->protocols.end()) return EFI_NOT_FOUND;
  h->protocols.erase(it);
  auto& list = byProtocol[key];
  // The list may become empty but keeps its place in byProtocol, which is why lookups also test
  // for an empty list.
  std::erase(list, std::make_pair(static_cast<void*>(handle), interface));
  // Pairs not yet fetched are dropped too, otherwise a registration could report an interface that
  // is gone.
  for (auto& [token, registration] : registrations)
    std::erase(registration.pending, std::make_pair(static_cast<void*>(handle), interface));
  Log("UninstallProtocolInterface: " + GuidName(guid) + " " + AddressText(interface));
  // A handle with no protocol left is gone.
  if (h->protocols.empty()) {
    // From here on h points to an erased entry and must not be used.
    handles.erase(handle);
    std::erase(handleOrder, handle);
  }
  return EFI_SUCCESS;
}

// Replaces the pointer in place, so the interface keeps its position in both records, and a lookup
// that returned the old one now returns the new one.
EFI_STATUS DxeCore::Impl::Reinstall(EFI_HANDLE handle, const EFI_GUID& guid, void* oldInterface,
                                    void* newInterface) {
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  GuidKey key(guid);
  auto it = std::find_if(h->protocols.begin(), h->protocols.end(),
                         [&](const auto& p) { return p.guid == key && p.interface == oldInterface; });
  if (it == h->protocols.end()) return EFI_NOT_FOUND;
  TplGuard lock(*this);
  it->interface = newInterface;
  for (auto& entry : byProtocol[key])
    if (entry.first == handle && entry.second == oldInterface) entry.second = newInterface;
  // The old pointer leaves the pending lists before NotifyInstalled adds the new one, so a
  // registration is not handed the replaced interface.
  for (auto& [token, registration] : registrations)
    std::erase(registration.pending, std::make_pair(static_cast<void*>(handle), oldInterface));
  Log("ReinstallProtocolInterface: " + GuidName(guid) + " " + AddressText(newInterface));
  NotifyInstalled(key, handle, newInterface);
  return EFI_SUCCESS;
}

// The GUID pointers in the list must not be null, as they are dereferenced unchecked. A GUID is
// refused if the handle already has it or if it appears twice in the list.
EFI_STATUS DxeCore::Impl::InstallMultiple(EFI_HANDLE* handle,
                                          const std::vector<std::pair<EFI_GUID*, void*>>& pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  // Check everything first, so that a refused list installs nothing.
  std::vector<GuidKey> seen;
  Handle* existing = nullptr;
  if (*handle != nullptr) {
    existing = FindHandle(*handle);
    if (existing == nullptr) return EFI_INVALID_PARAMETER;
  }
  for (const auto& [guid, interface] : pairs) {
    GuidKey key(*guid);
    if ((existing != nullptr && Has(*existing, key)) || std::find(seen.begin(), seen.end(), key) != seen.end())
      return EFI_ALREADY_STARTED;
    seen.push_back(key);
  }
  // Notifications wait until the whole list is in.
  TplGuard lock(*this);
  // Works on a copy, so the caller's handle stays untouched on failure. With a null handle the
  // first Install fills the copy, and the later pairs join that same handle.
  EFI_HANDLE target = *handle;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EFI_STATUS status = Install(&target, *pairs[i].first, pairs[i].second);
    if (EFI_ERROR(status)) {
      // Undoes in reverse: a failure at i = 2 removes pairs 1 and 0, and one at i = 0 removes
      // nothing. A handle created here goes with its last protocol.
      for (std::size_t k = i; k-- > 0;) Uninstall(target, *pairs[k].first, pairs[k].second);
      return status;
    }
  }
  *handle = target;
  return EFI_SUCCESS;
}

// Checks each pair before removing the first. A missing pair is EFI_INVALID_PARAMETER here, where
// the single Uninstall says EFI_NOT_FOUND.
EFI_STATUS DxeCore::Impl::UninstallMultiple(EFI_HANDLE handle,
                                            const std::vector<std::pair<EFI_GUID*, void*>>& pairs) {
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& pair : pairs) {
    const GuidKey key(*pair.first);
    void* const interface = pair.second;
    const bool present = std::any_of(h->protocols.begin(), h->protocols.end(), [&](const auto& p) {
      return p.guid == key && p.interface == interface;
    });
    if (!present) return EFI_INVALID_PARAMETER;  // nothing is removed
  }
  // The handle itself may disappear during this loop, so h is not used any more.
  for (const auto& [guid, interface] : pairs) Uninstall(handle, *guid, interface);
  return EFI_SUCCESS;
}

// The output is cleared before the handle is looked up, so later failures leave null in it. A
// missing protocol is EFI_UNSUPPORTED, not EFI_NOT_FOUND.
EFI_STATUS DxeCore::Impl::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
  if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  GuidKey key(*guid);
  for (const auto& p : h->protocols) {
    if (p.guid == key) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS DxeCore::Impl::LocateProtocol(const EFI_GUID* guid, void* registration, void** interface) {
  if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  GuidKey key(*guid);
  if (registration != nullptr) {
    // The next interface installed since the previous call with this registration.
    auto it = registrations.find(registration);
    // An unknown registration, another GUID and a drained list look alike to the caller. After
    // installs of A and B, three calls give A, B and EFI_NOT_FOUND.
    if (it == registrations.end() || it->second.guid != key || it->second.pending.empty()) return EFI_NOT_FOUND;
    *interface = it->second.pending.front().second;
    it->second.pending.pop_front();
    return EFI_SUCCESS;
  }
  // Without a registration nothing is consumed: repeated calls return the earliest interface still
  // installed.
  auto it = byProtocol.find(key);
  if (it == byProtocol.end() || it->second.empty()) return EFI_NOT_FOUND;
  *interface = it->second.front().second;
  return EFI_SUCCESS;
}

// The pending list starts empty, so interfaces installed earlier are not reported; the caller has
// to look those up itself. The event must exist already, and CloseEvent removes the registration
// with it.
EFI_STATUS DxeCore::Impl::RegisterProtocolNotify(const EFI_GUID* guid, EFI_EVENT event, void** registration) {
  if (guid == nullptr || event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (events.find(event) == events.end()) return EFI_INVALID_PARAMETER;
  void* token = NewToken("RGST");
  if (token == nullptr) return EFI_OUT_OF_RESOURCES;
  registrations.emplace(token, Registration{GuidKey(*guid), event, {}});
  *registration = token;
  return EFI_SUCCESS;
}

// Shared by LocateHandle and LocateHandleBuffer. A ByRegisterNotify search takes its entry off the
// pending list, so calling again gives the next handle; the other searches change nothing.
std::vector<void*> DxeCore::Impl::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                         EFI_STATUS* status) {
  std::vector<void*> found;
  *status = EFI_SUCCESS;
  switch (type) {
    case AllHandles:
      found = handleOrder;
      break;
    case ByRegisterNotify: {
      auto it = registrations.find(key);
      if (key == nullptr || it == registrations.end()) {
        *status = EFI_INVALID_PARAMETER;
        return {};
      }
      // One handle per call, as the registration reports them.
      if (!it->second.pending.empty()) {
        found.push_back(it->second.pending.front().first);
        it->second.pending.pop_front();
      }
      break;
    }
    case ByProtocol: {
      if (guid == nullptr) {
        *status = EFI_INVALID_PARAMETER;
        return {};
      }
      auto it = byProtocol.find(GuidKey(*guid));
      if (it != byProtocol.end())
        for (const auto& [handle, interface] : it->second)
          if (std::find(found.begin(), found.end(), handle) == found.end()) found.push_back(handle);
      break;
    }
    default:
      *status = EFI_INVALID_PARAMETER;
      return {};
  }
  // Success therefore means at least one handle, which both callers rely on for a nonzero size.
  if (found.empty()) *status = EFI_NOT_FOUND;
  return found;
}

EFI_STATUS DxeCore::Impl::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key, UINTN* size,
                                       EFI_HANDLE* buffer) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (*size != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A registration search consumes what it reports, so measure before searching.
  if (type == ByRegisterNotify) {
    auto it = registrations.find(key);
    if (key == nullptr || it == registrations.end()) return EFI_INVALID_PARAMETER;
    if (it->second.pending.empty()) return EFI_NOT_FOUND;
    // Returning before the search leaves the pending entry in place, so the caller can retry with
    // a larger buffer.
    if (*size < sizeof(EFI_HANDLE)) {
      *size = sizeof(EFI_HANDLE);
      return EFI_BUFFER_TOO_SMALL;
    }
  }
  EFI_STATUS status;
  std::vector<void*> found = Search(type, guid, key, &status);
  if (EFI_ERROR(status)) return status;
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // Sizes are in bytes: with 8-byte handles, three matches and *size 16 return 24 and
  // EFI_BUFFER_TOO_SMALL. A null buffer comes only with size 0, so it ends here and never reaches
  // the copy.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = needed;
  std::copy(found.begin(), found.end(), buffer);
  return EFI_SUCCESS;
}

// Count and buffer are cleared first and set only after the pool is filled, so a failed search or
// allocation leaves zero and null. The array is pool memory that passes to the caller.
EFI_STATUS DxeCore::Impl::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                             UINTN* count, EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  EFI_STATUS status;
  std::vector<void*> found = Search(type, guid, key, &status);
  if (EFI_ERROR(status)) return status;
  void* pool = nullptr;
  status = AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &pool, true);
  if (EFI_ERROR(status)) return status;
  std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE*>(pool));
  *buffer = static_cast<EFI_HANDLE*>(pool);
  *count = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Impl::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count) {
  if (buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  void* pool = nullptr;
  EFI_STATUS status = AllocatePool(EfiBootServicesData, h->protocols.size() * sizeof(EFI_GUID*), &pool, true);
  if (EFI_ERROR(status)) return status;
  auto** list = static_cast<EFI_GUID**>(pool);
  // The entries are the core's interned GUIDs, so the caller owns the array but not what it points
  // to.
  for (std::size_t i = 0; i < h->protocols.size(); ++i) list[i] = Intern(h->protocols[i].guid.Guid());
  *buffer = list;
  *count = h->protocols.size();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Impl::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface,
                                       EFI_HANDLE agent, EFI_HANDLE controller, std::uint32_t attributes) {
  constexpr std::uint32_t kTestProtocol = 0x04;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes != kTestProtocol && interface == nullptr) return EFI_INVALID_PARAMETER;
  // Agents are not tracked: opening is a lookup.
  void* found = nullptr;
  // HandleProtocol insists on an output pointer, so a local takes the result; a pure test may pass
  // a null interface. In the other modes a failed lookup stores null.
  EFI_STATUS status = HandleProtocol(handle, guid, &found);
  if (attributes != kTestProtocol) *interface = found;
  return status;
}

// Changes nothing, since opens are not recorded; it only reports whether the handle carries the
// protocol.
EFI_STATUS DxeCore::Impl::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* guid, EFI_HANDLE agent,
                                        EFI_HANDLE controller) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  return Has(*h, GuidKey(*guid)) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- the producers' side (no gate) -------------------------------------------------------------

EFI_STATUS DxeCore::InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, void* interface) {
  return impl_->Install(handle, guid, interface);
}

EFI_STATUS DxeCore::UninstallProtocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  return impl_->Uninstall(handle, guid, interface);
}

// Returns the earliest interface still installed. Null can mean either no such protocol or one
// installed with a null interface.
void* DxeCore::FindProtocol(const EFI_GUID& guid) const {
  auto it = impl_->byProtocol.find(GuidKey(guid));
  return it == impl_->byProtocol.end() || it->second.empty() ? nullptr : it->second.front().second;
}

// Returns a copy, so the caller may install or uninstall while walking it.
std::vector<std::pair<EFI_HANDLE, void*>> DxeCore::Protocols(const EFI_GUID& guid) const {
  auto it = impl_->byProtocol.find(GuidKey(guid));
  if (it == impl_->byProtocol.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// The handle has no protocols yet but already shows up in an AllHandles search. Null means no
// token could be had.
EFI_HANDLE DxeCore::NewHandle() { return impl_->CreateHandle(); }

}  // namespace vemu
