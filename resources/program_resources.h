#pragma once
// The program's own resources (the message tables), generated at build time from resources/strings.

// Registers the generated resources with the platform's resource table of the program's own
// module. Runs first in the unit start-up; registering again does nothing.
void RegisterProgramResources();
