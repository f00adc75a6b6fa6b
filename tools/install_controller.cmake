# Run by `cmake --install` (see CMakeLists.txt), once for the controller
# (nfq_part "controller": the package's _installed.py naming the installed
# worker, and the command in SBINDIR, a relative link to the entry script
# beside the package) and once for the unit ("unit": written with the
# installed command's path). DESTDIR stages without changing the paths.
foreach(var nfq_libexec_dir nfq_sbin_dir nfq_unit_dir)
  if(NOT IS_ABSOLUTE "${${var}}")
    set(${var} "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${nfq_stage_dir}")

if(nfq_part STREQUAL "controller")
  file(WRITE "${nfq_stage_dir}/_installed.py"
       "\"\"\"Written by `cmake --install`: the installed worker.\"\"\"\n"
       "INSTALLED_WORKER = \"${nfq_libexec_dir}/nfqueue\"\n")
  file(INSTALL "${nfq_stage_dir}/_installed.py" DESTINATION "${nfq_libexec_dir}/nfqueue_ctl")
  # Relative, so that a staged tree (DESTDIR) links within itself.
  file(RELATIVE_PATH entry "${nfq_sbin_dir}" "${nfq_libexec_dir}/nfqueue-ctl")
  file(REMOVE "${nfq_stage_dir}/nfqueue-ctl")
  file(CREATE_LINK "${entry}" "${nfq_stage_dir}/nfqueue-ctl" SYMBOLIC)
  file(INSTALL "${nfq_stage_dir}/nfqueue-ctl" DESTINATION "${nfq_sbin_dir}")
else()
  file(READ "${nfq_source_dir}/nfqueue-ctl.service" unit)
  string(REPLACE "/usr/local/sbin/nfqueue-ctl" "${nfq_sbin_dir}/nfqueue-ctl" unit "${unit}")
  file(WRITE "${nfq_stage_dir}/nfqueue-ctl.service" "${unit}")
  file(INSTALL "${nfq_stage_dir}/nfqueue-ctl.service" DESTINATION "${nfq_unit_dir}")
endif()
