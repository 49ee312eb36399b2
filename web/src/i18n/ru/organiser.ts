export const organiser = {}
