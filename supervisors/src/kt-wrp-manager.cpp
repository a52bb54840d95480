// kt-wrp-manager: keeps one log agent per USB serial function running.
#include "supervisors/supervisor.h"

int main() { supervisors::run(supervisors::kWrpManager); }
