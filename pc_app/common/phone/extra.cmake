# The SIP library's headers need these definitions; its include directory comes in as a system one.
target_compile_definitions(qx_phone PRIVATE HAVE_INTTYPES_H HAVE_STDBOOL_H RELEASE)
