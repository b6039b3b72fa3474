// Everything a user of the machine needs: the machine and every device model it owns.
//   #include "Machine/Devices.h"
//   vemu::Machine m;  m.pic().SetMask(0xFFFE);  m.pmTimer().Count();  m.com1().Output();
#pragma once

#include "Machine/AcpiPmTimer.h"
#include "Machine/Machine.h"
#include "Machine/PciConfigSpace.h"
#include "Machine/Pic8259Pair.h"
#include "Machine/Pit8254.h"
#include "Machine/Port81.h"
#include "Machine/Uart16550.h"
#include "Machine/VirtualTime.h"
