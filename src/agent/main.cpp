// wstender: the Kovra workstation agent.
#include "agent/main_flow.h"
#include "platform/process/agent_note.h"
#include "platform/process/system.h"

// The agent's mark in its own executable: kovra-config preview starts only
// a program file that carries it.
[[gnu::section(".note.kovra.agent"), gnu::used, gnu::aligned(4)]]
const kovra::AgentNote kAgentNote = kovra::kAgentNoteValue;

int main(int argc, char** argv) {
  kovra::SystemStart(argc, argv);
  kovra::AgentMain();
}
