// pemrik-host: one audio job per process, with the built-in model loaders.
#include "app/cli/cli_main.h"
#include "framework/runtime/default_registry.h"

int main(int argc, char ** argv) {
    return corvel::app::pemrik_cli_process_main(argc, argv, engine::runtime::make_default_registry);
}
