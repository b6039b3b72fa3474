// The SMM side of the simulated platform: the SMM Base2 protocol (DXE view or SMM view),
// an SMM system table with pool, protocol database and protocol notifications, the SMM
// communication protocol and, behind it, the SMM lock-box store that the DXE lock-box
// library talks to (message layout in Include/LockBoxMessage.h), and the S3 resume step.
//
// Emulator.cpp constructs one when profile.smmBase2 or profile.smmCommunication is set and
// forwards the platform events:
//
//   smm_ = std::make_unique<SmmPlatform>(core, machine, profile);
//   void Emulator::InstallSmmReadyToLock() { smm_->InstallSmmReadyToLock(); }
//   void Emulator::S3Resume() { smm_->S3Resume(); }
//
// Tests reach the live instance with SmmPlatform::Current() and inspect the stored boxes:
//
//   auto* box = vemu::SmmPlatform::Current()->FindLockBox(dataGuid);
//   EXPECT_EQ(box->data.size(), 32768u);
//
// Every protocol member passes the DxeCore service gate under its own name
// ("SmmBase2->InSmm", "SmmBase2->GetSmstLocation", "SmmCommunication->Communicate",
// "Smst->SmmAllocatePool", "Smst->SmmFreePool", "Smst->SmmRegisterProtocolNotify",
// "Smst->SmmInstallProtocolInterface", "Smst->SmmLocateProtocol"), so each can fail by plan.
#pragma once

#include <Uefi/Uefi.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Protocols/Profile.h"

namespace vemu {

class DxeCore;
class Machine;

class SmmPlatform {
 public:
  // Installs SMM Base2 (profile.smmBase2) and SMM communication (profile.smmCommunication)
  // into the core's handle database. profile.smmView selects what SMM Base2 answers.
  SmmPlatform(DxeCore& core, Machine& machine, const Profile& profile);
  ~SmmPlatform();
  SmmPlatform(const SmmPlatform&) = delete;
  SmmPlatform& operator=(const SmmPlatform&) = delete;

  // The instance of the running emulator, or nullptr when the profile has no SMM side.
  static SmmPlatform* Current();

  // ---- platform events ----------------------------------------------------------------------
  // Install the protocol into the SMM protocol database; registered SMM notifications run.
  void InstallSmmReadyToLock();
  void InstallSmmExitBootServices();
  void InstallSmmLegacyBoot();
  // S3 resume: every lock box with the restore-in-place attribute is written back to the
  // address that it was saved from (boxes whose address lies in freed SMRAM are skipped).
  void S3Resume();
  // Test-only: a platform whose resume path leaves this box where it is (not restored).
  void SkipOnS3Resume(const EFI_GUID& guid);

  // ---- lock-box store ------------------------------------------------------------------------
  struct LockBox {
    EFI_GUID guid;
    std::uint64_t address;     // where the data were saved from
    std::uint64_t attributes;  // LOCK_BOX_ATTRIBUTE_*
    std::vector<std::uint8_t> data;
  };
  const LockBox* FindLockBox(const EFI_GUID& guid) const;  // nullptr when not saved
  const std::vector<LockBox>& LockBoxes() const;           // in the order of saving
  // Every Communicate request that reached the store: command and status (for tests).
  struct Request {
    std::uint32_t command;
    EFI_GUID guid;
    std::uint64_t offset;
    std::uint64_t length;
    EFI_STATUS status;
  };
  const std::vector<Request>& Requests() const;

  // ---- inspection ----------------------------------------------------------------------------
  EFI_SMM_BASE2_PROTOCOL* SmmBase2();                  // nullptr without profile.smmBase2
  EFI_SMM_COMMUNICATION_PROTOCOL* Communication();     // nullptr without profile.smmCommunication
  EFI_SMM_SYSTEM_TABLE2* Smst();                       // the SMM system table (SMM view only)
  // Live SMM protocol notifications for a protocol GUID.
  std::size_t NotifyCount(const EFI_GUID& protocol) const;
  // SMRAM pool bytes allocated and not freed.
  std::uint64_t SmramPoolBytesOutstanding() const;
  // True when [address, address + length) lies inside a live SMRAM pool allocation.
  bool InSmram(std::uint64_t address, std::uint64_t length) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemu
