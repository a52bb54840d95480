// Log tag of the unit tests' build of the collector code.
extern "C" const char g_dump_log_tag[] = "kt-elog";
