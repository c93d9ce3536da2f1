// wstender: the Kovra workstation agent.
#include "core/main_flow.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  kovra::SystemStart(argc, argv);
  kovra::AgentMain();
}
