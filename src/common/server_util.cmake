nusk_library(nusk_server_util SOURCES server_util.cpp DEPS nusk_base)
nusk_test(nusk_server_util_test SOURCES server_util_test.cpp DEPS nusk_server_util)
