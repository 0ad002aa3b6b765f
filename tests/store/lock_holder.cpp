// A second process for the lock tests: opens the store, says "locked", then serves commands
// from standard input ("save <id>", "list") until it closes.
#include <iostream>
#include <string>

#include "store/store.h"
#include "store/store_fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto db = cvn::store::Store::Open(argv[1],
                                    cvn::store::testing::Using(cvn::store::SealerKind::kKeyFile));
  if (!db) {
    std::cout << "error " << db.error().message() << std::endl;
    return 1;
  }
  if (!db.value()->Init()) return 1;
  std::cout << "locked" << std::endl;
  std::string cmd, arg;
  while (std::cin >> cmd) {
    if (cmd == "save" && std::cin >> arg) {
      auto saved = db.value()->Save({arg, 22, "pw", "", "", 0, 0, 0});
      std::cout << (saved ? "ok" : saved.error().message()) << std::endl;
    } else if (cmd == "list") {
      auto listed = db.value()->List();
      std::cout << (listed ? std::to_string(listed->size()) : listed.error().message())
                << std::endl;
    }
  }
  return 0;
}
