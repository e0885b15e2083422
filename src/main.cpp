#include "gateway.h"

int main(int argc, char** argv) {
    return gatewayMain(argc, argv);
}
