/* Port names and rights. */
#ifndef ZOR_MACH_PORT_H
#define ZOR_MACH_PORT_H

#include <mach/vm_types.h>

/* A port name is an unsigned integer that has meaning only inside one task's name space. Rights
   are small ordinals, used to ask about one right, while types are bit masks that can describe
   several rights held under one name. */
typedef natural_t mach_port_name_t;
typedef mach_port_name_t* mach_port_name_array_t;
typedef mach_port_name_t mach_port_t;
typedef mach_port_t* mach_port_array_t;

typedef natural_t mach_port_right_t;
typedef natural_t mach_port_type_t;
typedef mach_port_type_t* mach_port_type_array_t;
typedef natural_t mach_port_urefs_t;
typedef integer_t mach_port_delta_t;

#define MACH_PORT_NULL              0
#define MACH_PORT_DEAD              ((mach_port_name_t)~0)
/* Rules out only the two reserved values, 0 and 0xFFFFFFFF; it does not ask whether the name
   exists. The argument may be evaluated twice, so pass no expression with side effects. */
#define MACH_PORT_VALID(name)       (((name) != MACH_PORT_NULL) && ((name) != MACH_PORT_DEAD))

#define MACH_PORT_RIGHT_SEND        ((mach_port_right_t)0)
#define MACH_PORT_RIGHT_RECEIVE     ((mach_port_right_t)1)
#define MACH_PORT_RIGHT_SEND_ONCE   ((mach_port_right_t)2)
#define MACH_PORT_RIGHT_PORT_SET    ((mach_port_right_t)3)
#define MACH_PORT_RIGHT_DEAD_NAME   ((mach_port_right_t)4)
#define MACH_PORT_RIGHT_LABELH      ((mach_port_right_t)5)
#define MACH_PORT_RIGHT_NUMBER      ((mach_port_right_t)6)

/* Turns a right's ordinal into its bit, starting at bit 16: send (0) gives 0x10000 and receive (1)
   gives 0x20000. Test a type with a bitwise AND, since a name with both has 0x30000. */
#define MACH_PORT_TYPE(right)       ((mach_port_type_t)(((mach_port_type_t)1) << ((right) + ((mach_port_right_t)16))))
#define MACH_PORT_TYPE_NONE         ((mach_port_type_t)0L)
#define MACH_PORT_TYPE_SEND         MACH_PORT_TYPE(MACH_PORT_RIGHT_SEND)
#define MACH_PORT_TYPE_RECEIVE      MACH_PORT_TYPE(MACH_PORT_RIGHT_RECEIVE)
#define MACH_PORT_TYPE_SEND_ONCE    MACH_PORT_TYPE(MACH_PORT_RIGHT_SEND_ONCE)
#define MACH_PORT_TYPE_PORT_SET     MACH_PORT_TYPE(MACH_PORT_RIGHT_PORT_SET)
#define MACH_PORT_TYPE_DEAD_NAME    MACH_PORT_TYPE(MACH_PORT_RIGHT_DEAD_NAME)

#endif
