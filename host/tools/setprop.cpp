// setprop NAME VALUE
#include <cutils/properties.h>

#include <stdio.h>

// Sets one property from its two arguments; a wrong argument count or a failed set exits 1.
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: setprop NAME VALUE\n");
    return 1;
  }
  if (property_set(argv[1], argv[2]) != 0) {
    fprintf(stderr, "setprop: failed to set property '%s' to '%s'\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
