// The built-in command table, tried after every extension table. Its commands come with
// their own module; until then it holds only the end row, so every command that no
// extension table takes goes to the modem.
#include "tavd/at_line.h"

extern "C" const atiext_at_cmd_tbl_st g_atiext_builtin_at_cmd_tbl[] = {
    {nullptr, nullptr, nullptr, nullptr},
};
