/*
 * Delegates to two registration functions, message tables first, then forms.
 */
#include "resources/program_resources.h"

void RegisterProgramResources() {
  RegisterMessageTableResources();
  RegisterFormResources();
}
