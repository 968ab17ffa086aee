// Numbers the programs write (files, journal, labels, command-line output) always use a point
// as decimal separator, whatever the desktop's locale.
#pragma once

// Call once, right after the Q(Core)Application is made: on Unix it adopts the environment's
// locale, whose decimal comma the printf family would then use.
void use_point_decimals();
