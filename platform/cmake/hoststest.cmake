# Test hooks: host names from <state root>/hosts.test (plat/hoststest.h).
# On in test builds; a build for users turns them off.
option(PELMORA_TEST_HOOKS "Build the platform's test hooks" ${PELMORA_TESTS})
if(PELMORA_TEST_HOOKS)
  target_compile_definitions(platform PRIVATE PELMORA_TEST_HOOKS=1)
endif()
