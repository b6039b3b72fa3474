// Host build only, forced in front of every driver source by the build (never included by
// name): the driver's writable globals go into two sections of their own, so that
// DriverState.cpp finds them all between the linker's __start_/__stop_ symbols and can put
// them back as the module was loaded. Constants stay where the compiler puts them.
#pragma clang section data = "vantrel_driver_data" bss = "vantrel_driver_bss"
