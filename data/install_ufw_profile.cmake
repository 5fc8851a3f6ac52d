# Install-time part of data/CMakeLists.txt: the ufw profile goes to the /etc of the prefix given
# now (--prefix, or /usr inside the package), by GNUInstallDirs' rule: /usr and / take /etc,
# /opt/X takes /etc/opt/X, any other prefix its own etc.
if(IS_ABSOLUTE "${ZUVO_SYSCONFDIR}")
  set(sysconf "${ZUVO_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(sysconf /etc)
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
  set(sysconf "/etc${CMAKE_INSTALL_PREFIX}")
else()
  set(sysconf "${CMAKE_INSTALL_PREFIX}/${ZUVO_SYSCONFDIR}")
endif()
file(INSTALL DESTINATION "${sysconf}/ufw/applications.d" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${ZUVO_UFW_PROFILE}")
