// Must not compile: the reader link sits below the agent and cannot see its headers.
#include "agent/erfid_agent.h"
