#include "sim/win9x/vcomm.h"

#include <cstring>

#include "sim/win9x/platform.h"

namespace qx::sim::win9x {

namespace {
// The contention record an acquire hands out (its linear address is the
// handle). Only the activity dword's place is fixed for the drivers.
struct ContentionRecord {
  DWORD Resource;
  DWORD NotifyProc;
  DWORD NotifyRef;
  DWORD Reserved[6];
  DWORD ActivityTime;  // at CONTENTION_ACTIVITY_OFFSET: stamped by the owner
  DWORD Reserved2[2];
};
static_assert(offsetof(ContentionRecord, ActivityTime) == CONTENTION_ACTIVITY_OFFSET);

char* arenaString(Arena& arena, const std::string& s) {
  auto* p = static_cast<char*>(arena.allocate(s.size() + 1, true));
  if (!p) fatal("Vcomm: the ring-0 heap has no room for the name %s", s.c_str());
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}
}  // namespace

Vcomm::~Vcomm() {
  for (auto& [id, r] : resources_)
    if (r.record) arena_.free(PtrOf<void>(r.record), "Vcomm");
  for (auto& [name, ref] : portRefs_) arena_.free(PtrOf<void>(ref), "Vcomm");
}

std::string Vcomm::key(const std::string& name) { return Registry::fold(name); }

BOOL Vcomm::registerPortDriver(DRIVER_CONTROL_PROC proc) {
  if (!proc || faults_.failing(Service::RegisterPortDriver)) return FALSE;
  driverControl_ = proc;
  return TRUE;
}

BOOL Vcomm::addPort(DWORD refData, PORT_OPEN_PROC open, const char* name) {
  if (!open || !name || !*name || faults_.failing(Service::AddPort)) return FALSE;
  ports_[key(name)] = Port{name, open, refData};
  return TRUE;
}

CONTENTION_HANDLER Vcomm::contentionHandler(const char* name) const {
  if (faults_.failing(Service::NoContentionHandler) || !name) return nullptr;
  return &ContentionHandlerEntry;
}

DWORD Vcomm::resourceOf(const char* name) {
  if (faults_.failing(Service::NoContentionResource) || !name || !*name) return 0;
  auto [it, fresh] = resourceIds_.try_emplace(key(name), nextResource_);
  if (fresh) resources_[nextResource_++] = Resource{name};
  return it->second;
}

DWORD Vcomm::ContentionHandlerEntry(DWORD function, DWORD arg1, DWORD arg2, DWORD arg3, DWORD arg4) {
  Platform& p = Platform::current("contention handler");
  p.sync(p.settings().callCost);
  return p.vcomm().contend(function, arg1, arg2, arg3, arg4);
}

Vcomm::Resource* Vcomm::resourceByRecord(DWORD record, const char* who) {
  for (auto& [id, r] : resources_)
    if (r.record && r.record == record) return &r;
  fatal("%s: %#x is not a contention handle", who, record);
}

const Vcomm::Resource* Vcomm::resourceByName(const std::string& name) const {
  auto id = resourceIds_.find(key(name));
  return id == resourceIds_.end() ? nullptr : &resources_.at(id->second);
}

// A port driver takes a handle whose bits 8 to 15 are all zero for a small
// number, not the address of a record, and never writes through it; such an
// address would look like one. The records are placed where no handle does.
static ContentionRecord* NewContentionRecord(Arena& arena) {
  std::vector<void*> passedOver;
  void* rec = arena.allocate(sizeof(ContentionRecord), true);
  while (rec && (LinearOf(rec) & 0xFF00) == 0) {
    passedOver.push_back(rec);
    rec = arena.allocate(sizeof(ContentionRecord), true);
  }
  for (void* q : passedOver) arena.free(q, "contention handler (acquire)");
  return static_cast<ContentionRecord*>(rec);
}

DWORD Vcomm::contend(DWORD function, DWORD arg1, DWORD arg2, DWORD arg3, DWORD) {
  switch (function) {
    case ACQUIRE_RESOURCE: {  // resource, notify, refData, flag
      auto it = resources_.find(arg1);
      if (it == resources_.end()) fatal("contention handler: acquire of unknown resource %#x", arg1);
      Resource& r = it->second;
      if (faults_.failing(Service::ContentionRefused) || r.record) return 0;
      auto* rec = NewContentionRecord(arena_);
      if (!rec) return 0;
      rec->Resource = arg1;
      rec->NotifyProc = arg2;
      rec->NotifyRef = arg3;
      r.record = LinearOf(rec);
      r.notify = ProcAt<DWORD(DWORD, DWORD)>(arg2);
      r.notifyRef = arg3;
      r.otherOwner = false;
      return r.record;
    }
    case STEAL_RESOURCE: {  // handle, notify
      Resource& r = *resourceByRecord(arg1, "contention handler (steal)");
      if (r.otherOwner && otherOwnerKeeps_) return 0;
      r.otherOwner = false;
      return 1;
    }
    case RELEASE_RESOURCE: {  // handle, notify
      Resource& r = *resourceByRecord(arg1, "contention handler (release)");
      arena_.free(PtrOf<void>(r.record), "contention handler (release)");
      r.record = 0;
      r.notify = nullptr;
      r.otherOwner = false;
      return 1;
    }
    default:
      fatal("contention handler: unknown function %u", function);
  }
}

void Vcomm::takeByOtherOwner(const std::string& name) {
  auto* r = const_cast<Resource*>(resourceByName(name));
  if (!r || !r->record) fatal("Vcomm::takeByOtherOwner: %s is not acquired by a driver", name.c_str());
  if (r->otherOwner) return;
  r->otherOwner = true;
  r->notify(r->notifyRef, 0);
}

void Vcomm::giveBack(const std::string& name) {
  auto* r = const_cast<Resource*>(resourceByName(name));
  if (!r || !r->record || !r->otherOwner) fatal("Vcomm::giveBack: %s is not held by another owner", name.c_str());
  r->otherOwner = false;
  r->notify(r->notifyRef, 1);
}

bool Vcomm::heldByDriver(const std::string& name) const {
  auto* r = resourceByName(name);
  return r && r->record && !r->otherOwner;
}

bool Vcomm::heldByOtherOwner(const std::string& name) const {
  auto* r = resourceByName(name);
  return r && r->record && r->otherOwner;
}

std::optional<DWORD> Vcomm::activityTime(const std::string& name) const {
  auto* r = resourceByName(name);
  if (!r || !r->record) return std::nullopt;
  return PtrOf<ContentionRecord>(r->record)->ActivityTime;
}

// --- the machine and clients ----------------------------------------------------------

DWORD Vcomm::portRefData(const std::string& name) const {
  auto it = portRefs_.find(key(name));
  return it == portRefs_.end() ? 0 : it->second;
}

void Vcomm::initializePort(DEVNODE node, DWORD allocBase, DWORD allocIrq, const std::string& portName) {
  if (!driverControl_) fatal("Vcomm::initializePort: no port driver has registered");
  inits_[key(portName)] = Init{node, allocBase, allocIrq};
  closed_.erase(key(portName));
  auto [it, fresh] = portRefs_.try_emplace(key(portName), 0);
  if (fresh) {
    // VCOMM's own per-port record; the driver keeps its address as reference data.
    void* rec = arena_.allocate(64, true);
    if (!rec) fatal("Vcomm::initializePort: the ring-0 heap is full");
    it->second = LinearOf(rec);
  }
  char* name = arenaString(arena_, portName);
  platform_.sync(platform_.settings().callCost);
  driverControl_(DC_Initialize, node, it->second, allocBase, allocIrq, name);
  arena_.free(name, "Vcomm::initializePort");
}

void Vcomm::portClosed(PortData* port) {
  auto it = openPorts_.find(port);
  if (it == openPorts_.end()) return;
  closed_[it->second] = true;
  openPorts_.erase(it);
}

Vcomm::Opened Vcomm::open(const std::string& portName, DWORD vmId) {
  if (closed_.contains(key(portName))) {
    const Init init = inits_.at(key(portName));
    initializePort(init.node, init.base, init.irq, portName);
  }
  auto it = ports_.find(key(portName));
  if (it == ports_.end()) return {nullptr, IE_HARDWARE};
  char* name = arenaString(arena_, it->second.name);
  LONG* error = static_cast<LONG*>(arena_.allocate(sizeof(LONG), true));
  platform_.sync(platform_.settings().callCost);
  PortData* port = it->second.open(name, vmId ? vmId : Vmm::kSysVm, error);
  Opened result{port, *error};
  if (port) port->ValidPortData = PORT_OPEN_SIGNATURE;  // the port manager marks what it opened
  if (port) openPorts_[port] = key(portName);
  arena_.free(error, "Vcomm::open");
  arena_.free(name, "Vcomm::open");
  return result;
}

void* Vcomm::slotAt(PortData* port, DWORD index) const {
  if (!port) fatal("Vcomm::call: no port");
  auto* table = PtrOf<void* const>(port->PDfunctions);
  if (!table) fatal("Vcomm::call: port %#x has no function table", LinearOf(port));
  if (index + 1 >= port->PDNumFunctions)
    fatal("Vcomm::call: slot %u is beyond the %u functions of port %#x", index + 1, port->PDNumFunctions,
          LinearOf(port));
  void* fn = table[index];
  if (!fn) fatal("Vcomm::call: slot %u of port %#x is empty", index + 1, LinearOf(port));
  return fn;
}

void Vcomm::enterPortFunction() { platform_.sync(platform_.settings().callCost); }

// --- DCB conversion ----------------------------------------------------------------------
//
// Win32 DCB flag word            ring-0 _DCB BitMask
//   fBinary           bit 0      fBinary          0x00000001
//   fParity           bit 1      fParity          0x00000004
//   fOutxCtsFlow      bit 2      fOutXCTSFlow     0x00000008
//   fOutxDsrFlow      bit 3      fOutXDSRFlow     0x00000010
//   fDtrControl       bits 4-5   0 disable   -> fDTRDisable 0x00000080
//                                1 enable    -> neither
//                                2 handshake -> fDTRFlow    0x00002000
//                                3 (invalid) -> both
//   fDsrSensitivity   bit 6      0x00010000 (no driver bit; stored only)
//   fTXContinueOnXoff bit 7      0x00020000 (no driver bit; stored only)
//   fOutX             bit 8      fOutX            0x00000100
//   fInX              bit 9      fInX             0x00000200
//   fErrorChar        bit 10     fPErrChar        0x00000400
//   fNull             bit 11     fNullStrip       0x00000800
//   fRtsControl       bits 12-13 0 disable   -> fRTSDisable 0x00000002
//                                1 enable    -> neither
//                                2 handshake -> fRTSFlow    0x00004000
//                                3 toggle    -> both
//   fAbortOnError     bit 14     0x00040000 (no driver bit; stored only)
// Ring-0 bits with no Win32 flag (fEnqAck 0x20, fEtxAck 0x40, 0x1000, 0x8000)
// are lost going to Win32 and clear coming from it.
// Fields: BaudRate, ByteSize, Parity, StopBits, XonChar, XoffChar, ErrorChar
// and EofChar carry over; EvtChar <-> EvtChar1; XonLim/XoffLim widen to 32 bits
// and are clamped to 0xFFFF going back. The ring-0 timeouts, TxDelay,
// EvtChar2 and wFlags have no Win32 field and are 0 from Win32; DCBLength is
// each layout's own size.
namespace {
struct FlagBit {
  DWORD win32;
  DWORD ring0;
};
constexpr FlagBit kFlagBits[] = {
    {1u << 0, 0x0000'0001},  {1u << 1, 0x0000'0004},  {1u << 2, 0x0000'0008},
    {1u << 3, 0x0000'0010},  {1u << 6, kRing0DsrSensitivity}, {1u << 7, kRing0TxContinueOnXoff},
    {1u << 8, 0x0000'0100},  {1u << 9, 0x0000'0200},  {1u << 10, 0x0000'0400},
    {1u << 11, 0x0000'0800}, {1u << 14, kRing0AbortOnError},
};
struct ControlField {
  unsigned shift;
  DWORD disable;
  DWORD flow;
};
constexpr ControlField kDtr{4, 0x0000'0080, 0x0000'2000};
constexpr ControlField kRts{12, 0x0000'0002, 0x0000'4000};

DWORD controlToRing0(DWORD flags, const ControlField& f) {
  const DWORD v = (flags >> f.shift) & 3;
  return (v == 0 || v == 3 ? f.disable : 0) | (v >= 2 ? f.flow : 0);
}
DWORD controlToWin32(DWORD bits, const ControlField& f) {
  const bool off = bits & f.disable, flow = bits & f.flow;
  const DWORD v = off && flow ? 3 : flow ? 2 : off ? 0 : 1;
  return v << f.shift;
}
}  // namespace

BOOL MapWin32DcbToRing0(const DCB& w, _DCB& r) {
  r = _DCB{};
  r.DCBLength = sizeof(_DCB);
  r.BaudRate = w.BaudRate;
  DWORD bits = 0;
  for (auto& b : kFlagBits)
    if (w.Flags & b.win32) bits |= b.ring0;
  bits |= controlToRing0(w.Flags, kDtr) | controlToRing0(w.Flags, kRts);
  r.BitMask = bits;
  r.XonLim = w.XonLim;
  r.XoffLim = w.XoffLim;
  r.ByteSize = w.ByteSize;
  r.Parity = w.Parity;
  r.StopBits = w.StopBits;
  r.XonChar = static_cast<BYTE>(w.XonChar);
  r.XoffChar = static_cast<BYTE>(w.XoffChar);
  r.ErrorChar = static_cast<BYTE>(w.ErrorChar);
  r.EofChar = static_cast<BYTE>(w.EofChar);
  r.EvtChar1 = static_cast<BYTE>(w.EvtChar);
  return TRUE;
}

BOOL MapRing0DcbToWin32(const _DCB& r, DCB& w) {
  w = DCB{};
  w.DCBlength = sizeof(DCB);
  w.BaudRate = r.BaudRate;
  DWORD flags = 0;
  for (auto& b : kFlagBits)
    if (r.BitMask & b.ring0) flags |= b.win32;
  flags |= controlToWin32(r.BitMask, kDtr) | controlToWin32(r.BitMask, kRts);
  w.Flags = flags;
  w.XonLim = static_cast<WORD>(r.XonLim > 0xFFFF ? 0xFFFF : r.XonLim);
  w.XoffLim = static_cast<WORD>(r.XoffLim > 0xFFFF ? 0xFFFF : r.XoffLim);
  w.ByteSize = r.ByteSize;
  w.Parity = r.Parity;
  w.StopBits = r.StopBits;
  w.XonChar = static_cast<char>(r.XonChar);
  w.XoffChar = static_cast<char>(r.XoffChar);
  w.ErrorChar = static_cast<char>(r.ErrorChar);
  w.EofChar = static_cast<char>(r.EofChar);
  w.EvtChar = static_cast<char>(r.EvtChar1);
  return TRUE;
}

}  // namespace qx::sim::win9x
