// What the compiler may emit calls to in a freestanding image, since no C runtime is linked:
// the four memory functions (struct copies, zero-initialised locals), the stack probe for
// frames larger than a page, and _fltused, which the linker wants if anything ever touches
// floating point. String instructions keep the compiler from turning these bodies back into
// calls to themselves.
#include <Uefi/UefiBaseType.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  void *Result = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  return Result;
}

void *memset(void *Buffer, int Value, size_t Length) {
  void *Result = Buffer;
  __asm__ __volatile__("rep stosb" : "+D"(Buffer), "+c"(Length) : "a"(Value) : "memory");
  return Result;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  void *Result = Destination;
  UINTN D = (UINTN)Destination;
  UINTN S = (UINTN)Source;
  if (D <= S || D >= S + Length) {
    __asm__ __volatile__("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  } else if (Length != 0) {
    // Overlap with the destination above the source: copy downwards.
    Destination = (void *)(D + Length - 1);
    Source = (const void *)(S + Length - 1);
    __asm__ __volatile__("std\n\trep movsb\n\tcld"
                         : "+D"(Destination), "+S"(Source), "+c"(Length)
                         :
                         : "memory");
  }
  return Result;
}

int memcmp(const void *First, const void *Second, size_t Length) {
  const volatile UINT8 *A = (const volatile UINT8 *)First;
  const volatile UINT8 *B = (const volatile UINT8 *)Second;
  for (size_t Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      return (int)A[Index] - (int)B[Index];
    }
  }
  return 0;
}

int _fltused = 0;

// __chkstk: RAX holds the frame size the caller is about to allocate below RSP. Touch every
// page of it, top down, so a guard page is met in order; every register but R10, R11 and the
// flags is preserved, and RSP is not changed (the caller subtracts RAX itself).
__asm__(
    ".text\n"
    ".globl __chkstk\n"
    ".p2align 4\n"
    "__chkstk:\n"
    "  pushq %r10\n"
    "  pushq %r11\n"
    "  leaq 24(%rsp), %r10\n"  // RSP of the caller at the call
    "  movq %r10, %r11\n"
    "  subq %rax, %r11\n"      // lowest address of the new frame
    "  jb 2f\n"                // wrapped below 0: probe only what exists
    "1:\n"
    "  subq $0x1000, %r10\n"
    "  cmpq %r11, %r10\n"
    "  jb 3f\n"
    "  testb $0, (%r10)\n"
    "  jmp 1b\n"
    "2:\n"
    "  xorl %r11d, %r11d\n"
    "  jmp 1b\n"
    "3:\n"
    "  testb $0, (%r11)\n"
    "  popq %r11\n"
    "  popq %r10\n"
    "  retq\n");
}
