// Log tag of the unit tests' build of the log agent code.
extern "C" const char g_dump_log_tag[] = "kt-qsv-wrp";
