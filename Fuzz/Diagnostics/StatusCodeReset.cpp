// The status code library as the fuzz targets that keep a platform for many inputs link it,
// with one addition: forgetting the protocol it located, so that such a target can replace
// its platform now and then (the DXE core's logs grow with every report) without the
// library calling into the old one.
#include "Platform/Common/ReportStatusCodeLib.cpp"

void FuzzForgetStatusCodeProtocol() { mStatusCodeProtocol = nullptr; }
