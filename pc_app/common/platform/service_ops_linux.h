// The Linux operations tables of the service host.
//
// Console control events are the signals SIGINT (Ctrl-C), SIGQUIT (Ctrl-Break), SIGHUP
// (console closed) and SIGTERM (shutdown). The service manager is the service layer
// (service_layer.h), the registry is registry.h, the common application-data folder is
// paths_app_data_dir(). Administrator rights mean an effective uid of 0. Starting the
// socket library means: SIGPIPE ignored, the open-file limit raised to its hard limit and
// descriptors 0 to 2 open. Error codes are the service layer's (errno values or its own).
#pragma once

struct SERVICE_OPS;

// The table whose service manager is the service layer.
const SERVICE_OPS* service_linux_ops();

// The table of this machine: systemd's (service_systemd.h) where systemd runs it and the root
// is not relocated, else the service layer's. Chosen at the first call, which the programs
// make at their start (never first from a signal handler).
const SERVICE_OPS* service_platform_ops();
