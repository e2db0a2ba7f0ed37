/*
 * Binds the command name "games_installed" to the function that answers it.
 */
#include "library/games_commands.hpp"

#include "commands/dispatcher.hpp"

namespace games {

void add_commands(dispatch::Dispatcher& dispatcher) { dispatcher.add("games_installed", games_installed); }

}  // namespace games
