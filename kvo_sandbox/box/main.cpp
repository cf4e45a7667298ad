// kvo-box: the box helper as a program of its own (helper.cpp). With
// "--hold-network" it only holds a container's network namespace.
#include <string_view>

#include "helper.h"
#include "network_holder.h"

int main(int argc, char** argv) {
    using namespace kvo::box;
    // The container tier's network namespace, on the channel at descriptor 0.
    if (argc == 2 && std::string_view(argv[1]) == "--hold-network") hold_network(0);
    serve_box_instructions();
}
