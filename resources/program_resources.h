#pragma once
// The program's own resources (the message tables and the form resources), generated at build
// time from resources/strings and resources/forms.

// Registers the generated resources with the platform's resource table of the program's own
// module. Runs first in the unit start-up; registering again does nothing.
void RegisterProgramResources();

// The two halves, defined by the generated sources.
void RegisterMessageTableResources();
void RegisterFormResources();
