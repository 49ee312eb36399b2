// Every text a user reads, in Russian. Another language is another file of the same shape.
import { common } from './ru/common'
import { organiser } from './ru/organiser'
import { visitor } from './ru/visitor'
import { gate } from './ru/gate'
import { draw } from './ru/draw'
import { cars } from './ru/cars'

export const ru = { common, organiser, visitor, gate, draw, cars }
export type Texts = typeof ru
