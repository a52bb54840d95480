// kt-dvq-manager: keeps one AT relay instance per USB serial function running.
#include "supervisors/supervisor.h"

int main() { supervisors::run(supervisors::kDvqManager); }
