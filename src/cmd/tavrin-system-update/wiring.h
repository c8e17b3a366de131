#pragma once

namespace cmd {

// One update run on this node with the program's real steps (the root command's run action).
void tavrinSystemUpdate();

}  // namespace cmd
