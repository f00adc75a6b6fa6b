# Run by `cmake --install` (see CMakeLists.txt), once for the controller
# (nfq_part "controller": written with the installed worker as its default)
# and once for the unit ("unit": written with the installed controller).
# DESTDIR stages without changing the paths.
foreach(var nfq_libexec_dir nfq_sbin_dir nfq_unit_dir)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${nfq_stage_dir}")

if(nfq_part STREQUAL "controller")
  file(READ "${nfq_source_dir}/nfqueue-ctl" ctl)
  string(REPLACE "\nINSTALLED_WORKER = None\n"
         "\nINSTALLED_WORKER = \"${nfq_libexec_dir}/nfqueue\"\n" installed "${ctl}")
  if(installed STREQUAL ctl)
    message(FATAL_ERROR "nfqueue-ctl has no INSTALLED_WORKER line to set")
  endif()
  file(WRITE "${nfq_stage_dir}/nfqueue-ctl" "${installed}")
  file(INSTALL "${nfq_stage_dir}/nfqueue-ctl" DESTINATION "${nfq_sbin_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
else()
  file(READ "${nfq_source_dir}/nfqueue-ctl.service" unit)
  string(REPLACE "/usr/local/sbin/nfqueue-ctl" "${nfq_sbin_dir}/nfqueue-ctl" unit "${unit}")
  file(WRITE "${nfq_stage_dir}/nfqueue-ctl.service" "${unit}")
  file(INSTALL "${nfq_stage_dir}/nfqueue-ctl.service" DESTINATION "${nfq_unit_dir}")
endif()
