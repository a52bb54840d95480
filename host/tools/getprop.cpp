// getprop [NAME [DEFAULT]]: one value, or every property as "[name]: [value]".
#include <cutils/properties.h>

#include <android_host/prop_wire.h>

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc > 3) {
    fprintf(stderr, "usage: getprop [NAME [DEFAULT]]\n");
    return 1;
  }
  char value[PROPERTY_VALUE_MAX];
  if (argc >= 2) {
    // An unset property prints the default, or an empty line without one, and the exit code is
    // still 0.
    property_get(argv[1], value, argc == 3 ? argv[2] : "");
    printf("%s\n", value);
    return 0;
  }
  DIR* d = opendir(PROP_PUBLISH_DIR);
  if (d == nullptr) {
    perror("getprop: " PROP_PUBLISH_DIR);
    return 1;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (prop_name_valid(e->d_name)) names.push_back(e->d_name);
  closedir(d);
  // readdir gives no fixed order; sorting keeps the listing stable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    // Values are read after the listing, so a property gone by then shows as empty.
    property_get(n.c_str(), value, "");
    printf("[%s]: [%s]\n", n.c_str(), value);
  }
  return 0;
}
