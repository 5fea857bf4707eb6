# cmake -DICOTOOL=... -DICON=in.ico -DOUT=dir -DSIZES=16,32,48 -P icon-pngs.cmake
#
# Writes OUT/<n>x<n>/quillmer.png for every size n in SIZES from the images
# inside the ICO file, and fails if one is missing. icotool 0.32 does not
# apply its size filters to PNG images inside an ICO, so every image is
# extracted and each is picked by the size in its file name.
string(REPLACE "," ";" SIZES "${SIZES}")
set(work ${OUT}/extracted)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${ICOTOOL} --extract --output=${work}/ ${ICON} COMMAND_ERROR_IS_FATAL ANY)
foreach(size IN LISTS SIZES)
  file(GLOB found ${work}/*_${size}x${size}x*.png)
  list(LENGTH found n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${ICON}: expected one ${size}x${size} image, found ${n}")
  endif()
  file(MAKE_DIRECTORY ${OUT}/${size}x${size})
  file(COPY_FILE ${found} ${OUT}/${size}x${size}/quillmer.png)
endforeach()
file(REMOVE_RECURSE ${work})
