// Legacy 8259 Protocol of the simulated platform, over the machine's 8259 pair. The
// protocol keeps a mask and an edge/level setting per mode (legacy and protected); the
// chips hold the current mode's.
#include <cstdio>

#include "Machine/Pic8259Pair.h"
#include "Protocols/PlatformProtocolsInternal.h"

namespace vemu {

namespace {

constexpr EFI_GUID kLegacy8259Guid = EFI_LEGACY_8259_PROTOCOL_GUID;
// Two chips with eight inputs each; valid IRQ numbers are 0 to 15.
constexpr std::uint16_t kIrqCount = 16;

std::string IrqText(EFI_8259_IRQ irq) { return "IRQ" + std::to_string(static_cast<unsigned>(irq)); }
std::string EnableDetail(EFI_8259_IRQ irq, bool level) { return IrqText(irq) + (level ? ", level" : ", edge"); }
// Needs a text for values outside the enum, because SetMode records its detail before it checks
// the mode.
std::string ModeDetail(EFI_8259_MODE mode) {
  return mode == Efi8259LegacyMode ? "legacy" : mode == Efi8259ProtectedMode ? "protected" : "invalid";
}

// The current mode's shadow, kept in step with the chips.
void Apply(PlatformProtocols::Impl& p) {
  // Overwrites the chips' mask and trigger setting, so callers run Capture first; otherwise a
  // change made through the ports would be lost.
  Pic8259Pair& pic = p.machine.pic();
  const bool legacy = p.mode == Efi8259LegacyMode;
  pic.SetMask(legacy ? p.legacyMask : p.protectedMask);
  pic.SetElcr(legacy ? p.legacyEdgeLevel : p.protectedEdgeLevel);
}

// The chips are the truth for the current mode (a driver may have written the ports).
void Capture(PlatformProtocols::Impl& p) {
  // Files the chip values under p.mode, so it has to run before the mode changes. The other mode's
  // shadow is left alone.
  Pic8259Pair& pic = p.machine.pic();
  if (p.mode == Efi8259LegacyMode) {
    p.legacyMask = pic.Mask();
    p.legacyEdgeLevel = pic.Elcr();
  } else {
    p.protectedMask = pic.Mask();
    p.protectedEdgeLevel = pic.Elcr();
  }
}

// Returns a reference into the shadow, picked by the mode at the time of the call. A set bit means
// the IRQ is masked; a change reaches the chips only with the next Apply.
std::uint16_t& CurrentMask(PlatformProtocols::Impl& p) {
  return p.mode == Efi8259LegacyMode ? p.legacyMask : p.protectedMask;
}
// Same selection for the trigger setting, where a set bit means level and a clear bit edge.
std::uint16_t& CurrentEdgeLevel(PlatformProtocols::Impl& p) {
  return p.mode == Efi8259LegacyMode ? p.legacyEdgeLevel : p.protectedEdgeLevel;
}

// Changes the bases of the current mode only. They are kept in the shadow because SetMode loads
// them again when it switches back to this mode.
EFI_STATUS EFIAPI Legacy8259SetVectorBase(EFI_LEGACY_8259_PROTOCOL* This, UINT8 MasterBase,
                                          UINT8 SlaveBase) {
  auto call = DxeCore::Current().Enter<Service::Legacy8259SetVectorBase>();
  if (call.Injected()) return call.Fail();
  auto& p = *ActivePlatform();
  Pic8259Pair& pic = p.machine.pic();
  pic.SetVectorBases(MasterBase, SlaveBase);  // masks are written back by the model
  // The chips ignore the low three bits; remember what they really use.
  if (p.mode == Efi8259LegacyMode) {
    p.legacyMasterBase = pic.MasterBase();
    p.legacySlaveBase = pic.SlaveBase();
  } else {
    p.protectedMasterBase = pic.MasterBase();
    p.protectedSlaveBase = pic.SlaveBase();
  }
  return call.Return(EFI_SUCCESS);
}

// The current mode's pair is refreshed from the chips, while the other pair is what was last
// stored for that mode. A null pointer skips that value.
EFI_STATUS EFIAPI Legacy8259GetMask(EFI_LEGACY_8259_PROTOCOL* This, UINT16* LegacyMask,
                                    UINT16* LegacyEdgeLevel, UINT16* ProtectedMask,
                                    UINT16* ProtectedEdgeLevel) {
  auto call = DxeCore::Current().Enter<Service::Legacy8259GetMask>();
  if (call.Injected()) return call.Fail(LegacyMask, LegacyEdgeLevel, ProtectedMask, ProtectedEdgeLevel);
  auto& p = *ActivePlatform();
  Capture(p);
  if (LegacyMask != nullptr) *LegacyMask = p.legacyMask;
  if (LegacyEdgeLevel != nullptr) *LegacyEdgeLevel = p.legacyEdgeLevel;
  if (ProtectedMask != nullptr) *ProtectedMask = p.protectedMask;
  if (ProtectedEdgeLevel != nullptr) *ProtectedEdgeLevel = p.protectedEdgeLevel;
  return call.Return(EFI_SUCCESS);
}

// A null pointer leaves that setting as it is. Values for the mode that is not current are only
// stored here and reach the chips when SetMode selects that mode.
EFI_STATUS EFIAPI Legacy8259SetMask(EFI_LEGACY_8259_PROTOCOL* This, UINT16* LegacyMask,
                                    UINT16* LegacyEdgeLevel, UINT16* ProtectedMask,
                                    UINT16* ProtectedEdgeLevel) {
  auto call = DxeCore::Current().Enter<Service::Legacy8259SetMask>();
  if (call.Injected()) return call.Fail();
  auto& p = *ActivePlatform();
  Capture(p);
  if (LegacyMask != nullptr) p.legacyMask = *LegacyMask;
  if (LegacyEdgeLevel != nullptr) p.legacyEdgeLevel = *LegacyEdgeLevel;
  if (ProtectedMask != nullptr) p.protectedMask = *ProtectedMask;
  if (ProtectedEdgeLevel != nullptr) p.protectedEdgeLevel = *ProtectedEdgeLevel;
  Apply(p);
  return call.Return(EFI_SUCCESS);
}

// Saves the outgoing mode's state, loads the incoming mode's bases, then writes its mask and
// trigger setting, with the caller's values taking precedence over the stored ones.
EFI_STATUS EFIAPI Legacy8259SetMode(EFI_LEGACY_8259_PROTOCOL* This, EFI_8259_MODE Mode,
                                    UINT16* Mask, UINT16* EdgeLevel) {
  auto call = DxeCore::Current().Enter<Service::Legacy8259SetMode>();
  call.Keep<ModeDetail>(Mode);
  if (call.Injected()) return call.Fail();
  auto& p = *ActivePlatform();
  if (Mode != Efi8259LegacyMode && Mode != Efi8259ProtectedMode) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  // Must come before p.mode is assigned, or the outgoing mode's mask would be stored as the
  // incoming mode's.
  Capture(p);
  // Asking for the current mode again does not reprogram the bases, but the optional mask and
  // trigger values below still take effect.
  if (Mode != p.mode) {
    p.mode = Mode;
    Pic8259Pair& pic = p.machine.pic();
    if (Mode == Efi8259LegacyMode) {
      pic.SetVectorBases(p.legacyMasterBase, p.legacySlaveBase);
    } else {
      pic.SetVectorBases(p.protectedMasterBase, p.protectedSlaveBase);
    }
  }
  // p.mode is already the new one, so the override lands in its shadow. Going from protected to
  // legacy with a mask of 0xFFB8 sets legacyMask and leaves protectedMask as captured; a null
  // pointer reuses the mask legacy mode had before.
  if (Mask != nullptr) CurrentMask(p) = *Mask;
  if (EdgeLevel != nullptr) CurrentEdgeLevel(p) = *EdgeLevel;
  Apply(p);
  return call.Return(EFI_SUCCESS);
}

// Asks the chips, so the answer holds for the mode that is current now and changes after SetMode
// or SetVectorBase.
EFI_STATUS EFIAPI Legacy8259GetVector(EFI_LEGACY_8259_PROTOCOL* This, EFI_8259_IRQ Irq,
                                      UINT8* Vector) {
  auto call = DxeCore::Current().Enter<Service::Legacy8259GetVector>();
  call.Keep<IrqText>(Irq);
  if (call.Injected()) return call.Fail(Vector);
  // The unsigned cast turns a negative IRQ into a large number, so one comparison rejects both
  // ends of the range.
  if (static_cast<std::uint32_t>(Irq) >= kIrqCount || Vector == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  *Vector = ActivePlatform()->machine.pic().VectorOf(static_cast<unsigned>(Irq));
  return call.Return(EFI_SUCCESS);
}

// Unmasks one IRQ and sets its trigger type in the current mode; the other fifteen keep what
// Capture read from the chips.
EFI_STATUS EFIAPI Legacy8259EnableIrq(EFI_LEGACY_8259_PROTOCOL* This, EFI_8259_IRQ Irq,
                                      BOOLEAN LevelTriggered) {
  auto call = DxeCore::Current().Enter<Service::Legacy8259EnableIrq>();
  call.Keep<EnableDetail>(Irq, LevelTriggered != FALSE);
  if (call.Injected()) return call.Fail();
  if (static_cast<std::uint32_t>(Irq) >= kIrqCount) return call.Return(EFI_INVALID_PARAMETER);
  auto& p = *ActivePlatform();
  Capture(p);
  // For IRQ 10 the bit is 0x0400, so a mask of 0xFFFF becomes 0xFBFF. The range check above keeps
  // the shift within 16 bits.
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << Irq);
  CurrentMask(p) &= static_cast<std::uint16_t>(~bit);
  if (LevelTriggered) {
    CurrentEdgeLevel(p) |= bit;
  } else {
    CurrentEdgeLevel(p) &= static_cast<std::uint16_t>(~bit);
  }
  Apply(p);
  return call.Return(EFI_SUCCESS);
}

// Masks the IRQ and also puts it back to edge. A level setting is therefore not remembered, and a
// later EnableIrq has to ask for it again.
EFI_STATUS EFIAPI Legacy8259DisableIrq(EFI_LEGACY_8259_PROTOCOL* This, EFI_8259_IRQ Irq) {
  auto call = DxeCore::Current().Enter<Service::Legacy8259DisableIrq>();
  call.Keep<IrqText>(Irq);
  if (call.Injected()) return call.Fail();
  if (static_cast<std::uint32_t>(Irq) >= kIrqCount) return call.Return(EFI_INVALID_PARAMETER);
  auto& p = *ActivePlatform();
  Capture(p);
  const std::uint16_t bit = static_cast<std::uint16_t>(1u << Irq);
  CurrentMask(p) |= bit;
  CurrentEdgeLevel(p) &= static_cast<std::uint16_t>(~bit);
  Apply(p);
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI Legacy8259GetInterruptLine(EFI_LEGACY_8259_PROTOCOL* This,
                                             EFI_HANDLE PciHandle, UINT8* Vector) {
  auto call = DxeCore::Current().Enter<Service::Legacy8259GetInterruptLine>();
  if (call.Injected()) return call.Fail(Vector);
  // The line is read through the handle's PCI I/O protocol; this platform publishes none,
  // so no handle qualifies.
  return call.Return(EFI_INVALID_PARAMETER);
}

// Leaves masks, trigger settings and mode untouched, so neither Capture nor Apply is needed.
EFI_STATUS EFIAPI Legacy8259EndOfInterrupt(EFI_LEGACY_8259_PROTOCOL* This, EFI_8259_IRQ Irq) {
  auto call = DxeCore::Current().Enter<Service::Legacy8259EndOfInterrupt>();
  call.Keep<IrqText>(Irq);
  if (call.Injected()) return call.Fail();
  if (static_cast<std::uint32_t>(Irq) >= kIrqCount) return call.Return(EFI_INVALID_PARAMETER);
  // The model's EOI acknowledges the slave first and then the master for IRQ 8-15.
  ActivePlatform()->machine.pic().EndOfInterrupt(static_cast<unsigned>(Irq));
  return call.Return(EFI_SUCCESS);
}

}  // namespace

// Fills the function table, brings chips and shadows to a common starting state, and publishes the
// protocol last, so that a caller who finds it sees both ready. If the table cannot be allocated,
// it returns before touching the chips.
void PlatformProtocols::Impl::InstallLegacy8259() {
  legacy8259 = NewTable<EFI_LEGACY_8259_PROTOCOL>();
  if (legacy8259 == nullptr) {
    core.Log("Legacy 8259: out of firmware memory; protocol not installed");
    return;
  }
  legacy8259->SetVectorBase = Legacy8259SetVectorBase;
  legacy8259->GetMask = Legacy8259GetMask;
  legacy8259->SetMask = Legacy8259SetMask;
  legacy8259->SetMode = Legacy8259SetMode;
  legacy8259->GetVector = Legacy8259GetVector;
  legacy8259->EnableIrq = Legacy8259EnableIrq;
  legacy8259->DisableIrq = Legacy8259DisableIrq;
  legacy8259->GetInterruptLine = Legacy8259GetInterruptLine;
  legacy8259->EndOfInterrupt = Legacy8259EndOfInterrupt;

  // Protected mode with every IRQ masked, as the platform's 8259 driver leaves it.
  Pic8259Pair& pic = machine.pic();
  mode = Efi8259ProtectedMode;
  pic.SetVectorBases(profile.irq0Vector, 0x70);
  // Read back rather than copied from the arguments, so the shadow holds the bases the chips
  // really use, as in SetVectorBase.
  protectedMasterBase = pic.MasterBase();
  protectedSlaveBase = pic.SlaveBase();
  // Both modes start fully masked, so a first switch to legacy mode enables nothing unless the
  // caller passes a mask.
  protectedMask = legacyMask = 0xFFFF;
  // The trigger setting already in the chips is adopted for both modes, so only the mask has to be
  // written.
  protectedEdgeLevel = legacyEdgeLevel = pic.Elcr();
  pic.SetMask(0xFFFF);
  char line[96];
  std::snprintf(line, sizeof(line), "Legacy 8259: protected mode, vectors 0x%02X/0x%02X, all IRQs masked",
                protectedMasterBase, protectedSlaveBase);
  core.Log(line);
  core.InstallProtocol(&legacy8259Handle, kLegacy8259Guid, legacy8259);
}

}  // namespace vemu
