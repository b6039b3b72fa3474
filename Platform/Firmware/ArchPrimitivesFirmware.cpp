// The backend primitives of the firmware image: the x86-64 instructions themselves.
//
// Each MMIO access is one mov in a fixed form, address in RCX and data in RAX/RDX, with a
// compiler barrier and MFENCE on both sides, so the access is neither merged, split,
// reordered nor elided. The fixed forms also keep the emulator's instruction decoder small:
//   loads:  movzbl (%rcx),%eax   movzwl (%rcx),%eax   movl (%rcx),%eax   movq (%rcx),%rax
//   stores: movb %dl,(%rcx)      movw %dx,(%rcx)      movl %edx,(%rcx)   movq %rdx,(%rcx)
#include <Library/ArchPrimitives.h>

UINT8 ArchIoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT16 ArchIoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT32 ArchIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %k0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

VOID ArchIoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

VOID ArchIoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

VOID ArchIoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %k0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

UINT8 ArchMmioRead8(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("mfence\n\tmovzbl (%1), %0\n\tmfence" : "=a"(Value) : "c"(Address) : "memory");
  return (UINT8)Value;
}

UINT16 ArchMmioRead16(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("mfence\n\tmovzwl (%1), %0\n\tmfence" : "=a"(Value) : "c"(Address) : "memory");
  return (UINT16)Value;
}

UINT32 ArchMmioRead32(UINTN Address) {
  UINT32 Value;
  __asm__ __volatile__("mfence\n\tmovl (%1), %0\n\tmfence" : "=a"(Value) : "c"(Address) : "memory");
  return Value;
}

UINT64 ArchMmioRead64(UINTN Address) {
  UINT64 Value;
  __asm__ __volatile__("mfence\n\tmovq (%1), %0\n\tmfence" : "=a"(Value) : "c"(Address) : "memory");
  return Value;
}

VOID ArchMmioWrite8(UINTN Address, UINT8 Value) {
  __asm__ __volatile__("mfence\n\tmovb %b1, (%0)\n\tmfence" : : "c"(Address), "d"(Value) : "memory");
}

VOID ArchMmioWrite16(UINTN Address, UINT16 Value) {
  __asm__ __volatile__("mfence\n\tmovw %w1, (%0)\n\tmfence" : : "c"(Address), "d"(Value) : "memory");
}

VOID ArchMmioWrite32(UINTN Address, UINT32 Value) {
  __asm__ __volatile__("mfence\n\tmovl %k1, (%0)\n\tmfence" : : "c"(Address), "d"(Value) : "memory");
}

VOID ArchMmioWrite64(UINTN Address, UINT64 Value) {
  __asm__ __volatile__("mfence\n\tmovq %q1, (%0)\n\tmfence" : : "c"(Address), "d"(Value) : "memory");
}

UINT64 ArchReadTsc(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64)High << 32) | Low;
}

VOID ArchPause(VOID) { __asm__ __volatile__("pause" : : : "memory"); }

VOID ArchDisableInterrupts(VOID) { __asm__ __volatile__("cli" : : : "memory"); }

VOID ArchEnableInterrupts(VOID) { __asm__ __volatile__("sti" : : : "memory"); }

// The image's only read of RFLAGS. Its address goes into the section .rflags (one 32-bit RVA
// per read), so that a host that runs the image in user mode, where pushfq always shows the
// interrupt flag set, can trap exactly this instruction and show the flag it models. The
// label is defined once: a second copy of this code (inlined elsewhere) fails to assemble.
__attribute__((noinline)) BOOLEAN ArchGetInterruptState(VOID) {
  UINT64 Flags;
  __asm__ __volatile__(".LVantrelRflagsRead:\n\tpushfq\n\tpopq %0" : "=r"(Flags) : : "memory");
  return ((Flags & 0x200) != 0) ? TRUE : FALSE;  // RFLAGS.IF
}
__asm__(".section .rflags,\"dr\"\n\t.rva .LVantrelRflagsRead\n");

VOID ArchBreakpoint(VOID) { __asm__ __volatile__("int3" : : : "memory"); }
