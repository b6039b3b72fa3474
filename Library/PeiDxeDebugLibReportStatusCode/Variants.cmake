# The assertion stops and the status code kinds are build-time settings; their other paths
# are tested on drivers built with them.
vantrel_driver_variant(deadloop VANTREL_DEBUG_PROPERTY_MASK=0x27)
vantrel_driver_variant(breakpoint VANTREL_DEBUG_PROPERTY_MASK=0x17)
vantrel_driver_variant(progressonly VANTREL_REPORT_STATUS_CODE_PROPERTY_MASK=0x01)
