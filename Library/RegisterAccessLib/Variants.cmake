# Driver variants for the register access tests (Tests/Registers): the other settings'
# paths built in the same tree. The CSR platform hooks are test stand-ins for a platform's
# CSR address map and access override, never part of the shipped driver.
vantrel_driver_variant(registers_trace VANTREL_REGISTER_TRACE_ENABLE=1 VANTREL_CSR_PLATFORM_HOOKS=1)
vantrel_driver_variant(registers_direct_ecam VANTREL_DIRECT_ECAM_ACCESS=1 VANTREL_REGISTER_TRACE_ENABLE=1)
vantrel_driver_variant(registers_no_s3 VANTREL_REGISTER_S3_ENABLE=0)
vantrel_driver_variant(registers_csr_hooks VANTREL_CSR_PLATFORM_HOOKS=1)
